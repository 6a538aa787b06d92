// The verifier against a provider of its own: its metadata and key set answered from a table,
// its clock the test's. A table of tokens and their verdicts, then how the keys are kept.
#include "service/oauth/verifier.h"

#include <gtest/gtest.h>

#include <map>

#include "service/oauth/test_keys.h"

namespace service::oauth {
namespace {

using json = nlohmann::json;
using testing::TestKey;
using Clock = std::chrono::system_clock;

constexpr const char* kIssuer = "https://idp.test";
constexpr const char* kResource = "https://memory.test/mcp";

// A provider: its documents by URL, each fetch counted.
struct FakeProvider {
  std::map<std::string, HttpsAnswer> answers;
  std::map<std::string, int> asked;

  Fetch fetch() {
    return [this](const std::string& url) {
      ++asked[url];
      const auto it = answers.find(url);
      return it == answers.end() ? HttpsAnswer{404, "", std::nullopt, ""} : it->second;
    };
  }
  void publish(const std::vector<const TestKey*>& keys, std::optional<std::chrono::seconds> maxAge = std::nullopt) {
    json set = {{"keys", json::array()}};
    for (const auto* key : keys) set["keys"].push_back(key->jwk());
    answers[std::string(kIssuer) + "/.well-known/openid-configuration"] = {
        200, json{{"issuer", kIssuer}, {"jwks_uri", std::string(kIssuer) + "/jwks"}}.dump(), std::nullopt, ""};
    answers[std::string(kIssuer) + "/jwks"] = {200, set.dump(), maxAge, ""};
  }
  int keyFetches() { return asked[std::string(kIssuer) + "/jwks"]; }
};

class VerifierTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rsa_ = new TestKey(TestKey::make("RS256", "rsa-1"));
    ec_ = new TestKey(TestKey::make("ES256", "ec-1"));
    ed_ = new TestKey(TestKey::make("EdDSA", "ed-1"));
    stranger_ = new TestKey(TestKey::make("RS256", "rsa-1"));  // another key under the same kid
    rotated_ = new TestKey(TestKey::make("RS256", "rsa-2"));
  }
  static void TearDownTestSuite() {
    for (TestKey* key : {rsa_, ec_, ed_, stranger_, rotated_}) delete key;
  }

  void SetUp() override { provider_.publish({rsa_, ec_, ed_}); }

  TokenVerifier verifier(std::string claim = "sub") {
    return TokenVerifier({{kIssuer}, kResource, std::move(claim)}, provider_.fetch(), [this] { return now_; });
  }
  std::int64_t seconds() const { return std::chrono::duration_cast<std::chrono::seconds>(now_.time_since_epoch()).count(); }
  json claims(const json& extra = json::object()) const {
    return testing::merged({{"iss", kIssuer}, {"sub", "ada"}, {"aud", kResource}, {"exp", seconds() + 600},
                            {"iat", seconds() - 10}, {"scope", "openid memories:read memories:write"}},
                           extra);
  }

  static TestKey* rsa_;
  static TestKey* ec_;
  static TestKey* ed_;
  static TestKey* stranger_;
  static TestKey* rotated_;
  FakeProvider provider_;
  Clock::time_point now_ = Clock::time_point(std::chrono::seconds(1'800'000'000));
};

TestKey* VerifierTest::rsa_ = nullptr;
TestKey* VerifierTest::ec_ = nullptr;
TestKey* VerifierTest::ed_ = nullptr;
TestKey* VerifierTest::stranger_ = nullptr;
TestKey* VerifierTest::rotated_ = nullptr;

TEST_F(VerifierTest, TokensAndTheirVerdicts) {
  const auto noneToken = [&](const json& c) { return testing::signingInput({{"alg", "none"}}, c) + "."; };
  struct Case {
    const char* what;
    std::string token;
    const char* refusal;  // a part of the reason; null: accepted
  };
  const std::int64_t now = seconds();
  const Case cases[] = {
      {"RS256", testing::signedToken(*rsa_, claims()), nullptr},
      {"ES256", testing::signedToken(*ec_, claims()), nullptr},
      {"EdDSA", testing::signedToken(*ed_, claims()), nullptr},
      {"aud a list holding the resource", testing::signedToken(*rsa_, claims({{"aud", {"other", kResource}}})), nullptr},
      {"expired within the skew", testing::signedToken(*rsa_, claims({{"exp", now - 30}})), nullptr},
      {"nbf within the skew", testing::signedToken(*rsa_, claims({{"nbf", now + 30}})), nullptr},
      {"scopes as scp", testing::signedToken(*rsa_, claims({{"scope", nullptr}, {"scp", {"memories:read"}}})), nullptr},
      {"alg none", noneToken(claims()), "algorithm"},
      {"HMAC with the RSA public key as its secret",
       testing::hmacToken({{"alg", "HS256"}, {"kid", "rsa-1"}}, claims(), rsa_->publicPem()), "algorithm"},
      {"HMAC with the RSA key's JWK as its secret",
       testing::hmacToken({{"alg", "HS256"}, {"kid", "rsa-1"}}, claims(), rsa_->jwk().dump()), "algorithm"},
      {"signed by another key under the issuer's kid", testing::signedToken(*stranger_, claims()), "signature"},
      {"RS256 naming the EC key's kid", testing::signedToken(*rsa_, claims(), {{"kid", "ec-1"}}), "does not publish"},
      {"ES256 naming the RSA key's kid", testing::signedToken(*ec_, claims(), {{"kid", "rsa-1"}}), "does not publish"},
      {"a kid the issuer does not publish", testing::signedToken(*rotated_, claims()), "does not publish"},
      {"another audience", testing::signedToken(*rsa_, claims({{"aud", "https://other.test/mcp"}})), "another resource"},
      {"no audience", testing::signedToken(*rsa_, claims({{"aud", nullptr}})), "another resource"},
      {"the resource's origin only", testing::signedToken(*rsa_, claims({{"aud", "https://memory.test"}})),
       "another resource"},
      {"expired", testing::signedToken(*rsa_, claims({{"exp", now - 61}})), "expired"},
      {"no exp", testing::signedToken(*rsa_, claims({{"exp", nullptr}})), "no expiry"},
      {"exp a string", testing::signedToken(*rsa_, claims({{"exp", std::to_string(now + 600)}})), "no expiry"},
      {"not valid yet", testing::signedToken(*rsa_, claims({{"nbf", now + 120}})), "not valid yet"},
      {"issued in the future", testing::signedToken(*rsa_, claims({{"iat", now + 120}})), "future"},
      {"another issuer", testing::signedToken(*rsa_, claims({{"iss", "https://evil.test"}})), "not one this service"},
      {"the issuer with a slash more", testing::signedToken(*rsa_, claims({{"iss", "https://idp.test/"}})),
       "not one this service"},
      {"no issuer", testing::signedToken(*rsa_, claims({{"iss", nullptr}})), "no issuer"},
      {"no subject", testing::signedToken(*rsa_, claims({{"sub", nullptr}})), "names no member"},
      {"a subject that is a number", testing::signedToken(*rsa_, claims({{"sub", 7}})), "names no member"},
      {"a claim named twice",
       base64UrlEncode(R"({"alg":"RS256","kid":"rsa-1"})") + "." +
           base64UrlEncode(R"({"iss":"https://idp.test","sub":"ada","sub":"owner"})") + ".c2ln",
       "claims"},
  };
  TokenVerifier verify = verifier();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TokenVerdict verdict = verify.verifyAccessToken(c.token);
    EXPECT_EQ(verdict.ok, c.refusal == nullptr) << verdict.reason;
    if (c.refusal != nullptr) {
      EXPECT_NE(verdict.reason.find(c.refusal), std::string::npos) << verdict.reason;
      EXPECT_EQ(verdict.reason.find(c.token), std::string::npos);
      EXPECT_EQ(verdict.member, "");
    } else {
      EXPECT_EQ(verdict.member, "ada");
      EXPECT_EQ(verdict.issuer, kIssuer);
      EXPECT_TRUE(verdict.hasScope(kReadScope));
    }
  }
  const TokenVerdict both = verify.verifyAccessToken(testing::signedToken(*rsa_, claims()));
  EXPECT_TRUE(both.hasScope(kWriteScope));
  const TokenVerdict readOnly =
      verify.verifyAccessToken(testing::signedToken(*rsa_, claims({{"scope", "memories:read"}})));
  EXPECT_TRUE(readOnly.ok);
  EXPECT_FALSE(readOnly.hasScope(kWriteScope));
  EXPECT_EQ(provider_.asked["https://evil.test/.well-known/openid-configuration"], 0)
      << "an issuer not configured is never asked";
}

TEST_F(VerifierTest, TheMemberClaimNamesTheMember) {
  TokenVerifier byEmail = verifier("email");
  const TokenVerdict verified =
      byEmail.verifyAccessToken(testing::signedToken(*rsa_, claims({{"email", "ada@team.test"}, {"email_verified", true}})));
  EXPECT_TRUE(verified.ok) << verified.reason;
  EXPECT_EQ(verified.member, "ada@team.test");
  EXPECT_TRUE(byEmail.verifyAccessToken(testing::signedToken(*rsa_, claims({{"email", "ada@team.test"}}))).ok);
  const TokenVerdict unverified = byEmail.verifyAccessToken(
      testing::signedToken(*rsa_, claims({{"email", "ada@team.test"}, {"email_verified", false}})));
  EXPECT_FALSE(unverified.ok);
  EXPECT_NE(unverified.reason.find("not verified"), std::string::npos);
  EXPECT_FALSE(byEmail.verifyAccessToken(testing::signedToken(*rsa_, claims())).ok) << "no email claim";
}

TEST_F(VerifierTest, IdTokensAreTheClientsAndTheSignInsOwn) {
  TokenVerifier verify = verifier();
  const IdTokenCheck check{kIssuer, "page-client", "n-0123"};
  const auto idToken = [&](const json& extra) {
    json id = {{"aud", "page-client"}, {"nonce", "n-0123"}, {"scope", nullptr}};
    for (const auto& [name, value] : extra.items()) id[name] = value;
    return testing::signedToken(*ec_, claims(id), {{"typ", "JWT"}});
  };
  struct Case {
    const char* what;
    json claims;
    bool ok;
  };
  const Case cases[] = {
      {"the client's", json::object(), true},
      {"several audiences, azp the client", {{"aud", {"page-client", "other"}}, {"azp", "page-client"}}, true},
      {"several audiences without azp", {{"aud", {"page-client", "other"}}}, false},
      {"azp another client", {{"azp", "other"}}, false},
      {"another client's", {{"aud", "other"}}, false},
      {"another sign-in's nonce", {{"nonce", "n-9999"}}, false},
      {"no nonce", {{"nonce", nullptr}}, false},
      {"an access token's audience", {{"aud", kResource}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json extra = c.claims;
    const TokenVerdict verdict = verify.verifyIdToken(idToken(extra), check);
    EXPECT_EQ(verdict.ok, c.ok) << verdict.reason;
  }
  EXPECT_FALSE(verify.verifyIdToken(idToken(json::object()), {"https://other.test", "page-client", "n-0123"}).ok);
  EXPECT_FALSE(verify.verifyAccessToken(idToken(json::object())).ok) << "an ID token is no access token here";
}

TEST_F(VerifierTest, KeysAreKeptForTheirLifetimeAndFetchedAgainWhenAKidIsNew) {
  provider_.publish({rsa_}, std::chrono::seconds(300));
  TokenVerifier verify = verifier();
  ASSERT_TRUE(verify.verifyAccessToken(testing::signedToken(*rsa_, claims())).ok);
  ASSERT_TRUE(verify.verifyAccessToken(testing::signedToken(*rsa_, claims())).ok);
  EXPECT_EQ(provider_.keyFetches(), 1) << "kept";

  // The provider rotates: a token of the new key fetches the keys again, once.
  provider_.publish({rsa_, rotated_}, std::chrono::seconds(300));
  now_ += kRefetchInterval;
  EXPECT_TRUE(verify.verifyAccessToken(testing::signedToken(*rotated_, claims())).ok);
  EXPECT_EQ(provider_.keyFetches(), 2);

  // A kid nobody publishes fetches at most once per interval, however often it comes.
  const TestKey unknown = TestKey::make("ES256", "nobody");
  now_ += kRefetchInterval;
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(verify.verifyAccessToken(testing::signedToken(unknown, claims())).ok);
  EXPECT_EQ(provider_.keyFetches(), 3);
  now_ += kRefetchInterval;
  EXPECT_FALSE(verify.verifyAccessToken(testing::signedToken(unknown, claims())).ok);
  EXPECT_EQ(provider_.keyFetches(), 4);

  // Past max-age they are fetched again; a provider that cannot answer leaves the kept keys.
  now_ += std::chrono::seconds(301);
  provider_.answers[std::string(kIssuer) + "/jwks"] = {503, "", std::nullopt, ""};
  EXPECT_TRUE(verify.verifyAccessToken(testing::signedToken(*rsa_, claims())).ok) << "the kept keys still verify";
  EXPECT_EQ(provider_.keyFetches(), 5);
}

TEST_F(VerifierTest, KeyLifetimesAreBounded) {
  struct Case {
    std::optional<std::chrono::seconds> maxAge;
    std::chrono::seconds kept;
  };
  const Case cases[] = {
      {std::nullopt, kDefaultKeyLifetime},
      {std::chrono::seconds(0), kMinKeyLifetime},
      {std::chrono::seconds(5), kMinKeyLifetime},
      {std::chrono::seconds(3600), std::chrono::seconds(3600)},
      {std::chrono::seconds(365 * 24 * 3600), kMaxKeyLifetime},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kept.count());
    FakeProvider provider;
    provider.publish({rsa_}, c.maxAge);
    Clock::time_point now = now_;
    TokenVerifier verify({{kIssuer}, kResource, "sub"}, provider.fetch(), [&now] { return now; });
    const std::string token = testing::signedToken(*rsa_, claims());
    ASSERT_TRUE(verify.verifyAccessToken(token).ok);
    now += c.kept - std::chrono::seconds(1);
    verify.verifyAccessToken(token);
    EXPECT_EQ(provider.keyFetches(), 1);
    now += std::chrono::seconds(1);
    verify.verifyAccessToken(token);
    EXPECT_EQ(provider.keyFetches(), 2);
  }
}

TEST_F(VerifierTest, TheProvidersMetadataMustNameItself) {
  struct Case {
    const char* what;
    std::map<std::string, HttpsAnswer> answers;
    bool ok;
  };
  const std::string jwks = json{{"keys", {rsa_->jwk()}}}.dump();
  const std::string oidc = std::string(kIssuer) + "/.well-known/openid-configuration";
  const std::string rfc8414 = std::string(kIssuer) + "/.well-known/oauth-authorization-server";
  const auto metadata = [](const json& doc) { return HttpsAnswer{200, doc.dump(), std::nullopt, ""}; };
  const Case cases[] = {
      {"OpenID Connect's", {{oidc, metadata({{"issuer", kIssuer}, {"jwks_uri", "https://idp.test/k"}})}}, true},
      {"RFC 8414's", {{rfc8414, metadata({{"issuer", kIssuer}, {"jwks_uri", "https://idp.test/k"}})}}, true},
      {"naming another issuer", {{oidc, metadata({{"issuer", "https://evil.test"}, {"jwks_uri", "https://idp.test/k"}})}},
       false},
      {"keys over plain HTTP", {{oidc, metadata({{"issuer", kIssuer}, {"jwks_uri", "http://idp.test/k"}})}}, false},
      {"no metadata", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeProvider provider;
    provider.answers = c.answers;
    provider.answers["https://idp.test/k"] = {200, jwks, std::nullopt, ""};
    provider.answers["http://idp.test/k"] = {200, jwks, std::nullopt, ""};
    TokenVerifier verify({{kIssuer}, kResource, "sub"}, provider.fetch(), [this] { return now_; });
    const TokenVerdict verdict = verify.verifyAccessToken(testing::signedToken(*rsa_, claims()));
    EXPECT_EQ(verdict.ok, c.ok) << verdict.reason;
    if (!c.ok) {
      EXPECT_NE(verdict.reason.find("cannot be had"), std::string::npos) << verdict.reason;
    }
  }
}

TEST(MetadataUrls, WellKnownPathsGoBeforeThePath) {
  EXPECT_EQ(protectedResourceMetadataUrl("https://memory.test/mcp"),
            "https://memory.test/.well-known/oauth-protected-resource/mcp");
  EXPECT_EQ(protectedResourceMetadataUrl("https://memory.test"), "https://memory.test/.well-known/oauth-protected-resource");
  EXPECT_EQ(protectedResourceMetadataUrl("http://127.0.0.1:8787/"),
            "http://127.0.0.1:8787/.well-known/oauth-protected-resource");
  EXPECT_EQ(authorizationServerMetadataUrl("https://idp.test/realms/team"),
            "https://idp.test/.well-known/oauth-authorization-server/realms/team");
}

}  // namespace
}  // namespace service::oauth
