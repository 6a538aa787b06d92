// Verifying tokens against the configured providers' keys.
#include "service/oauth/verifier.h"

#include <algorithm>

#include "service/core/json_strict.h"
#include "service/core/key.h"

namespace service::oauth {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::system_clock;

// How soon keys that could not be had at all are asked for again.
constexpr std::chrono::seconds kRetryWithoutKeys{5};

TokenVerdict refused(std::string reason) {
  TokenVerdict verdict;
  verdict.reason = std::move(reason);
  return verdict;
}

std::string stringMember(const json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A NumericDate claim (seconds since the epoch), when it is one.
std::optional<double> numericDate(const json& claims, const char* name) {
  const auto it = claims.find(name);
  if (it == claims.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

bool audienceHolds(const json& aud, std::string_view expected) {
  if (aud.is_string()) return aud.get_ref<const std::string&>() == expected;
  if (!aud.is_array()) return false;
  return std::any_of(aud.begin(), aud.end(), [&](const json& one) { return one.is_string() && one == expected; });
}

void addScopes(std::set<std::string, std::less<>>& scopes, std::string_view text) {
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    if (space != 0) scopes.emplace(text.substr(0, space));
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
  }
}

std::string splitOrigin(const std::string& url, std::string* path) {
  const std::size_t scheme = url.find("://");
  const std::size_t slash = scheme == std::string::npos ? std::string::npos : url.find('/', scheme + 3);
  if (path != nullptr) *path = slash == std::string::npos ? std::string() : url.substr(slash);
  return slash == std::string::npos ? url : url.substr(0, slash);
}

// A provider's metadata document, checked: it must name the issuer it was fetched for.
std::string readMetadata(const HttpsAnswer& answer, const std::string& issuer, ProviderMetadata& out) {
  if (answer.status != 200) {
    return answer.status == 0 ? answer.error : "its metadata answered HTTP " + std::to_string(answer.status);
  }
  const StrictJson parsed = parseStrictJson(answer.body);
  if (!parsed.error.empty() || !parsed.value.is_object()) return "its metadata is not a JSON object";
  if (stringMember(parsed.value, "issuer") != issuer) return "its metadata names another issuer";
  ProviderMetadata metadata;
  metadata.issuer = issuer;
  metadata.jwksUri = stringMember(parsed.value, "jwks_uri");
  metadata.authorizationEndpoint = stringMember(parsed.value, "authorization_endpoint");
  metadata.tokenEndpoint = stringMember(parsed.value, "token_endpoint");
  if (!isHttpsUrl(metadata.jwksUri)) return "its metadata names no https:// jwks_uri";
  out = std::move(metadata);
  return {};
}

}  // namespace

std::string originOf(const std::string& url) { return splitOrigin(url, nullptr); }

std::string hostOf(const std::string& url) {
  const std::string origin = splitOrigin(url, nullptr);
  const std::size_t scheme = origin.find("://");
  return scheme == std::string::npos ? origin : origin.substr(scheme + 3);
}

std::string authorizationServerMetadataUrl(const std::string& issuer) {
  std::string path;
  const std::string origin = splitOrigin(issuer, &path);
  if (path == "/") path.clear();
  return origin + "/.well-known/oauth-authorization-server" + path;
}

std::string protectedResourceMetadataUrl(const std::string& resource) {
  std::string path;
  const std::string origin = splitOrigin(resource, &path);
  if (path == "/") path.clear();
  return origin + "/.well-known/oauth-protected-resource" + path;
}

IssuerKeys::IssuerKeys(std::string issuer, Fetch fetch, WallClock clock)
    : issuer_(std::move(issuer)), fetch_(std::move(fetch)), clock_(std::move(clock)) {}

int IssuerKeys::fetches() {
  MutexLock lock(mutex_);
  return fetches_;
}

bool IssuerKeys::due(std::string_view kid) {
  const Clock::time_point now = clock_();
  const std::chrono::seconds gap = keys_ ? kRefetchInterval : kRetryWithoutKeys;
  if (lastAttempt_ && now - *lastAttempt_ < gap) return false;
  return !keys_ || now >= expires_ || (!kid.empty() && !keys_->has(kid));
}

void IssuerKeys::refresh() {
  const Clock::time_point now = clock_();
  {
    MutexLock lock(mutex_);
    lastAttempt_ = now;
    ++fetches_;
  }
  ProviderMetadata metadata;
  std::string error;
  // OpenID Connect's discovery first (the path appended), then RFC 8414's (the path inserted).
  const std::string trimmed = issuer_.ends_with('/') ? issuer_.substr(0, issuer_.size() - 1) : issuer_;
  HttpsAnswer answer = fetch_(trimmed + "/.well-known/openid-configuration");
  error = readMetadata(answer, issuer_, metadata);
  if (!error.empty()) {
    const HttpsAnswer other = fetch_(authorizationServerMetadataUrl(issuer_));
    if (readMetadata(other, issuer_, metadata).empty()) error.clear();
  }
  std::shared_ptr<const KeySet> keys;
  std::chrono::seconds lifetime = kDefaultKeyLifetime;
  if (error.empty()) {
    const HttpsAnswer fetched = fetch_(metadata.jwksUri);
    if (fetched.status != 200) {
      error = fetched.status == 0 ? fetched.error : "its jwks_uri answered HTTP " + std::to_string(fetched.status);
    } else {
      std::string why;
      auto set = std::make_shared<KeySet>(parseKeySet(fetched.body, &why));
      if (!why.empty()) {
        error = why;
      } else if (set->size() == 0) {
        error = "its key set holds no RS256, ES256 or EdDSA signing key";
      } else {
        keys = std::move(set);
        if (fetched.maxAge) lifetime = std::clamp(*fetched.maxAge, kMinKeyLifetime, kMaxKeyLifetime);
      }
    }
  }
  MutexLock lock(mutex_);
  if (!keys) {
    lastError_ = "the keys of " + issuer_ + " cannot be had: " + error;
    return;  // the keys kept so far stay
  }
  keys_ = std::move(keys);
  metadata_ = std::move(metadata);
  expires_ = now + lifetime;
  lastError_.clear();
}

IssuerKeys::Found IssuerKeys::current() { return Found{keys_, metadata_, keys_ ? std::string() : lastError_}; }

IssuerKeys::Found IssuerKeys::keys(std::string_view kid) {
  {
    MutexLock lock(mutex_);
    if (!due(kid)) return current();
  }
  MutexLock fetching(fetching_);
  {
    MutexLock lock(mutex_);
    if (!due(kid)) return current();  // fetched while this thread waited
  }
  refresh();
  MutexLock lock(mutex_);
  return current();
}

IssuerKeys::Found IssuerKeys::metadata() { return keys({}); }

TokenVerifier::TokenVerifier(VerifierSettings settings, Fetch fetch, WallClock clock)
    : settings_(std::move(settings)), clock_(clock ? std::move(clock) : WallClock([] { return Clock::now(); })) {
  for (const auto& issuer : settings_.issuers) {
    if (!providers_.contains(issuer)) providers_.emplace(issuer, std::make_unique<IssuerKeys>(issuer, fetch, clock_));
  }
}

IssuerKeys* TokenVerifier::provider(std::string_view issuer) {
  const auto it = providers_.find(issuer);
  return it == providers_.end() ? nullptr : it->second.get();
}

TokenVerdict TokenVerifier::verifyAccessToken(std::string_view token) { return verify(token, {}, nullptr); }

TokenVerdict TokenVerifier::verifyIdToken(std::string_view token, const IdTokenCheck& check) {
  return verify(token, check.issuer, &check);
}

TokenVerdict TokenVerifier::verify(std::string_view token, std::string_view expectedIssuer,
                                   const IdTokenCheck* idToken) {
  std::string why;
  std::optional<Jwt> jwt = parseJwt(token, &why);
  if (!jwt) return refused(why);
  const json& claims = jwt->claims;
  const std::string issuer = stringMember(claims, "iss");
  if (issuer.empty()) return refused("it names no issuer");
  IssuerKeys* keys = provider(issuer);
  if (keys == nullptr || (!expectedIssuer.empty() && issuer != expectedIssuer)) {
    return refused("its issuer is not one this service trusts");
  }
  const IssuerKeys::Found found = keys->keys(jwt->kid);
  if (!found.keys) return refused(found.error);
  const PublicKey* key = found.keys->find(jwt->kid, jwt->alg);
  if (key == nullptr) return refused("it is signed with a key its issuer does not publish for " + jwt->alg);
  if (!verifyJwtSignature(*jwt, *key)) return refused("its signature is not its issuer's");

  const double now = std::chrono::duration<double>(clock_().time_since_epoch()).count();
  const auto skew = static_cast<double>(kClockSkew.count());
  const std::optional<double> exp = numericDate(claims, "exp");
  if (!exp) return refused("it has no expiry (exp)");
  if (now > *exp + skew) return refused("it has expired");
  if (const auto nbf = numericDate(claims, "nbf"); nbf && now + skew < *nbf) return refused("it is not valid yet (nbf)");
  if (const auto iat = numericDate(claims, "iat"); iat && now + skew < *iat) return refused("it was issued in the future (iat)");
  if (claims.contains("iat") && !numericDate(claims, "iat")) return refused("its iat is not a number");
  if (claims.contains("nbf") && !numericDate(claims, "nbf")) return refused("its nbf is not a number");

  const json aud = claims.value("aud", json());
  if (idToken != nullptr) {
    if (!audienceHolds(aud, idToken->clientId)) return refused("it is meant for another client (aud)");
    const bool several = aud.is_array() && aud.size() > 1;
    if ((several || claims.contains("azp")) && stringMember(claims, "azp") != idToken->clientId) {
      return refused("it was given to another client (azp)");
    }
    const std::string nonce = stringMember(claims, "nonce");
    if (nonce.empty() || !constantTimeEquals(nonce, idToken->nonce)) return refused("its nonce is not this sign-in's");
  } else if (!audienceHolds(aud, settings_.resource)) {
    return refused("it is meant for another resource (aud)");
  }

  TokenVerdict verdict;
  const std::string& claim = settings_.memberClaim;
  verdict.member = stringMember(claims, claim.c_str());
  if (verdict.member.empty()) return refused("it names no member: its claim \"" + claim + "\" is not a string");
  if (claim == "email") {
    const auto verified = claims.find("email_verified");
    if (verified != claims.end() && !(verified->is_boolean() && verified->get<bool>())) {
      return refused("its email is not verified");
    }
  }
  if (const auto scope = claims.find("scope"); scope != claims.end() && scope->is_string()) {
    addScopes(verdict.scopes, scope->get_ref<const std::string&>());
  }
  if (const auto scp = claims.find("scp"); scp != claims.end()) {
    if (scp->is_string()) addScopes(verdict.scopes, scp->get_ref<const std::string&>());
    if (scp->is_array()) {
      for (const auto& one : *scp) {
        if (one.is_string()) verdict.scopes.insert(one.get<std::string>());
      }
    }
  }
  verdict.ok = true;
  verdict.issuer = issuer;
  verdict.claims = claims;
  return verdict;
}

}  // namespace service::oauth
