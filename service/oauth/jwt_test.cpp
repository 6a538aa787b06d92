// The compact form and the keys: base64url, which JWKs become keys, and signatures of each
// algorithm against keys of each kind.
#include "service/oauth/jwt.h"

#include <gtest/gtest.h>

#include "service/oauth/test_keys.h"

namespace service::oauth {
namespace {

using json = nlohmann::json;
using testing::TestKey;

TEST(Base64Url, RoundTripsAndRefusesWhatNoEncoderWrites) {
  for (const std::string& bytes : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\xff\xfe\x00", 3)}) {
    EXPECT_EQ(base64UrlDecode(base64UrlEncode(bytes)), bytes);
  }
  EXPECT_EQ(base64UrlEncode("\xfb\xff"), "-_8");
  // Zh and Zm9vYi would decode to "f" and "foob" with bits an encoder leaves 0: one token, one text.
  for (const char* bad : {"Zg==", "Zm9v+", "Zm9v/", "Z", "Zm9v Zg", "Zm\n9v", "Zh", "Zm9vYi"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(base64UrlDecode(bad), std::nullopt);
  }
}

TEST(Pkce, S256IsTheRfcsExample) {
  // RFC 7636, appendix B.
  EXPECT_EQ(pkceChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(LooksLikeJwt, ThreeBase64UrlPartsWithAJsonHeader) {
  EXPECT_TRUE(looksLikeJwt("eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJhZGEifQ.c2ln"));
  EXPECT_TRUE(looksLikeJwt("eyJhbGciOiJub25lIn0.eyJzdWIiOiJhZGEifQ.")) << "alg none reaches the verifier, to be refused";
  for (const char* not_ : {"tmk_0123456789abcdef", "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJhZGEifQ", "a.b.c",
                           "eyJ.x.y.z", "eyJhbGc.eyJz dWIi.c2ln", "eyJhbGc..c2ln", ""}) {
    SCOPED_TRACE(not_);
    EXPECT_FALSE(looksLikeJwt(not_));
  }
  EXPECT_FALSE(looksLikeJwt("eyJ" + std::string(20000, 'a') + ".eyJ.c2ln")) << "bounded";
}

// Which JWKs of a set become keys, and for which algorithm.
TEST(KeySet, TakesSigningKeysOfTheThreeKindsOnly) {
  const TestKey rsa = TestKey::make("RS256", "rsa");
  const TestKey ec = TestKey::make("ES256", "ec");
  const TestKey ed = TestKey::make("EdDSA", "ed");
  const TestKey weak = TestKey::make("RS256", "weak", 1024);
  struct Case {
    const char* what;
    json jwk;
    const char* alg;  // the key's algorithm once taken; null: left out
  };
  const Case cases[] = {
      {"an RSA key", rsa.jwk(), "RS256"},
      {"an RSA key without alg, use or kid", rsa.jwk({{"alg", nullptr}, {"use", nullptr}}), "RS256"},
      {"a P-256 key", ec.jwk(), "ES256"},
      {"an Ed25519 key", ed.jwk(), "EdDSA"},
      {"an Ed25519 key named by RFC 9864", ed.jwk({{"alg", "Ed25519"}}), "EdDSA"},
      {"an RSA key for encryption", rsa.jwk({{"use", "enc"}}), nullptr},
      {"an RSA key whose alg is HS256", rsa.jwk({{"alg", "HS256"}}), nullptr},
      {"an RSA key whose alg is PS256", rsa.jwk({{"alg", "PS256"}}), nullptr},
      {"an RSA key whose key_ops do not verify", rsa.jwk({{"key_ops", {"encrypt"}}}), nullptr},
      {"an RSA key of 1024 bits", weak.jwk(), nullptr},
      {"an RSA key without n", rsa.jwk({{"n", nullptr}}), nullptr},
      {"a P-256 key off the curve", ec.jwk({{"y", base64UrlEncode(std::string(32, '\x01'))}}), nullptr},
      {"a P-384 curve named", ec.jwk({{"crv", "P-384"}}), nullptr},
      {"a P-256 key whose alg is RS256", ec.jwk({{"alg", "RS256"}}), nullptr},
      {"an X25519 key", ed.jwk({{"crv", "X25519"}, {"alg", nullptr}}), nullptr},
      {"a symmetric key", json{{"kty", "oct"}, {"k", "c2VjcmV0"}, {"kid", "oct"}, {"alg", "HS256"}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string why;
    const KeySet set = parseKeySet(json{{"keys", {c.jwk}}}.dump(), &why);
    EXPECT_EQ(why, "");
    ASSERT_EQ(set.size(), c.alg != nullptr ? 1u : 0u);
    if (c.alg != nullptr) {
      EXPECT_NE(set.find(c.jwk.value("kid", ""), c.alg), nullptr);
    }
  }
  std::string why;
  EXPECT_EQ(parseKeySet(R"({"keys":{}})", &why).size(), 0u);
  EXPECT_NE(why, "");
  why.clear();
  EXPECT_EQ(parseKeySet(R"({"keys":[],"keys":[]})", &why).size(), 0u);
  EXPECT_NE(why, "") << "a member named twice";
}

// Every algorithm against every kind of key: only a key's own algorithm verifies, and only its
// own signature.
TEST(VerifyJwtSignature, OnlyTheKeysOwnAlgorithmAndSignature) {
  const TestKey keys[] = {TestKey::make("RS256", "rsa"), TestKey::make("ES256", "ec"), TestKey::make("EdDSA", "ed")};
  json set = {{"keys", json::array()}};
  for (const auto& key : keys) set["keys"].push_back(key.jwk());
  const KeySet published = parseKeySet(set.dump(), nullptr);
  ASSERT_EQ(published.size(), 3u);
  const json claims = {{"sub", "ada"}};
  for (const auto& signer : keys) {
    for (const auto& checker : keys) {
      SCOPED_TRACE(signer.alg + " checked by the " + checker.alg + " key");
      std::string why;
      // The token names the checker's kid: only a token of the checker's own algorithm may pass.
      const std::optional<Jwt> jwt = parseJwt(testing::signedToken(signer, claims, {{"kid", checker.kid}}), &why);
      ASSERT_TRUE(jwt) << why;
      const PublicKey* key = published.find(checker.kid, jwt->alg);
      EXPECT_EQ(key != nullptr, &signer == &checker);
      if (key != nullptr) {
        EXPECT_TRUE(verifyJwtSignature(*jwt, *key));
      }
      // Forced onto the checker's key whatever the algorithm: never verifies another's.
      const PublicKey* forced = published.find(checker.kid, checker.alg);
      ASSERT_NE(forced, nullptr);
      EXPECT_EQ(verifyJwtSignature(*jwt, *forced), &signer == &checker);
    }
  }
  // A signature changed in one bit is refused.
  std::string token = testing::signedToken(keys[0], claims);
  char& middle = token[token.rfind('.') + 20];
  middle = middle == 'A' ? 'B' : 'A';
  const std::optional<Jwt> changed = parseJwt(token, nullptr);
  ASSERT_TRUE(changed);
  EXPECT_FALSE(verifyJwtSignature(*changed, *published.find("rsa", "RS256")));
}

TEST(ParseJwt, RefusesWhatCannotBeVerified) {
  const json claims = {{"sub", "ada"}};
  struct Case {
    const char* what;
    json header;
    std::string signature;
  };
  const Case cases[] = {
      {"alg none", {{"alg", "none"}}, ""},
      {"alg none with a signature", {{"alg", "none"}}, "c2ln"},
      {"alg None", {{"alg", "None"}}, "c2ln"},
      {"HS256", {{"alg", "HS256"}, {"kid", "rsa"}}, "c2ln"},
      {"RS384", {{"alg", "RS384"}}, "c2ln"},
      {"PS256", {{"alg", "PS256"}}, "c2ln"},
      {"no alg", {{"kid", "rsa"}}, "c2ln"},
      {"alg not a string", {{"alg", 1}}, "c2ln"},
      {"a critical extension", {{"alg", "RS256"}, {"crit", {"b64"}}, {"b64", false}}, "c2ln"},
      {"no signature", {{"alg", "RS256"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string why;
    EXPECT_FALSE(parseJwt(testing::signingInput(c.header, claims) + "." + c.signature, &why));
    EXPECT_NE(why, "");
  }
  // "alg" named twice: one reader would take RS256, another none.
  const std::string twice = base64UrlEncode(R"({"alg":"RS256","alg":"none"})") + "." +
                            base64UrlEncode(claims.dump()) + ".c2ln";
  EXPECT_FALSE(parseJwt(twice, nullptr));
  EXPECT_FALSE(parseJwt(base64UrlEncode(R"(["RS256"])") + "." + base64UrlEncode(claims.dump()) + ".c2ln", nullptr));
}

}  // namespace
}  // namespace service::oauth
