// Access tokens and ID tokens of the identity providers the service trusts, verified against each
// provider's published keys. A provider is named by its issuer URL; its metadata
// (ISSUER/.well-known/openid-configuration, else RFC 8414's /.well-known/oauth-authorization-server)
// names its jwks_uri, fetched over HTTPS and kept as long as its Cache-Control max-age says
// (bounded: kMinKeyLifetime to kMaxKeyLifetime, kDefaultKeyLifetime when none is given). A token
// whose kid the keys lack makes them fetched again, at most once per kRefetchInterval; keys that
// cannot be fetched again are kept. The token's iss picks the provider, among the configured ones
// only, before anything is fetched.
//
// An access token is accepted when its signature is its issuer's (jwt.h), "iss" is that issuer,
// "aud" is this service's resource identifier (RFC 8707; one of several when "aud" is a list),
// "exp" is still ahead and "nbf" and "iat" are not, each within kClockSkew, and it names the
// member: the claim `memberClaim` ("sub" by default) is a string (for "email", with
// "email_verified" not false). Its scopes come from "scope" (RFC 9068: one string) or "scp" (a
// list or a string).
//
//   TokenVerifier verifier({.issuers = {"https://idp.example"}, .resource = "https://memory.example/mcp"},
//                          HttpsClient({}).fetcher());
//   TokenVerdict verdict = verifier.verifyAccessToken(token);   // may fetch: not on the I/O thread
//   if (verdict.ok && verdict.hasScope(kWriteScope)) … verdict.member
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "service/core/limits.h"
#include "service/core/mutex.h"
#include "service/oauth/https_client.h"
#include "service/oauth/jwt.h"

namespace service::oauth {

/// The scopes a token needs: to read memories, and to store, change or forget them.
inline constexpr std::string_view kReadScope = "memories:read";
inline constexpr std::string_view kWriteScope = "memories:write";

/// How far the clocks of the provider and the service may differ.
inline constexpr std::chrono::seconds kClockSkew{limits::kTokenClockSkew.value};
/// How long fetched keys and metadata are kept.
inline constexpr std::chrono::seconds kMinKeyLifetime{limits::kProviderKeysMin.value};
inline constexpr std::chrono::seconds kMaxKeyLifetime{limits::kProviderKeysMax.value};
inline constexpr std::chrono::seconds kDefaultKeyLifetime{limits::kProviderKeysDefault.value};
/// How often an unknown kid (or a failed fetch) may make the keys fetched again.
inline constexpr std::chrono::seconds kRefetchInterval{limits::kProviderRefetch.value};

using WallClock = std::function<std::chrono::system_clock::time_point()>;

struct VerifierSettings {
  std::vector<std::string> issuers;  // exact issuer URLs
  std::string resource;              // the access tokens' audience
  std::string memberClaim = "sub";
};

/// What a token says, once verified.
struct TokenVerdict {
  bool ok = false;
  std::string reason;  // why it is refused, for the log: never the token nor a claim's value
  std::string issuer;
  std::string member;  // the member claim's value
  std::set<std::string, std::less<>> scopes;
  nlohmann::json claims;

  bool hasScope(std::string_view scope) const { return scopes.contains(scope); }
};

/// A provider's metadata, as far as the service uses it.
struct ProviderMetadata {
  std::string issuer;
  std::string jwksUri;
  std::string authorizationEndpoint;
  std::string tokenEndpoint;
};

/// One provider's metadata and keys, fetched when needed and kept.
class IssuerKeys {
 public:
  IssuerKeys(std::string issuer, Fetch fetch, WallClock clock);

  struct Found {
    std::shared_ptr<const KeySet> keys;  // null: none could be had (`error` says why)
    ProviderMetadata metadata;
    std::string error;
  };

  /// The keys, fetched when none are kept or they are past their lifetime; fetched again when
  /// they lack `kid` (not empty) and the last fetch is kRefetchInterval old.
  Found keys(std::string_view kid) EXCLUDES(mutex_, fetching_);

  /// The metadata, fetched when not kept yet.
  Found metadata() EXCLUDES(mutex_, fetching_);

  const std::string& issuer() const { return issuer_; }

  /// Fetches the provider has been asked (for tests).
  int fetches() EXCLUDES(mutex_);

 private:
  bool due(std::string_view kid) REQUIRES(mutex_);
  Found current() REQUIRES(mutex_);
  void refresh() REQUIRES(fetching_) EXCLUDES(mutex_);

  const std::string issuer_;
  const Fetch fetch_;
  const WallClock clock_;
  Mutex fetching_;  // one fetch at a time; those who need keys meanwhile wait for it
  Mutex mutex_;
  std::shared_ptr<const KeySet> keys_ GUARDED_BY(mutex_);
  ProviderMetadata metadata_ GUARDED_BY(mutex_);
  std::string lastError_ GUARDED_BY(mutex_);
  std::chrono::system_clock::time_point expires_ GUARDED_BY(mutex_);
  std::optional<std::chrono::system_clock::time_point> lastAttempt_ GUARDED_BY(mutex_);
  int fetches_ GUARDED_BY(mutex_) = 0;
};

/// What an ID token's claims must say beside the issuer and the times.
struct IdTokenCheck {
  std::string issuer;
  std::string clientId;  // "aud" holds it; with several audiences, "azp" is it
  std::string nonce;     // "nonce" is it
};

class TokenVerifier {
 public:
  TokenVerifier(VerifierSettings settings, Fetch fetch, WallClock clock = {});

  /// An access token presented to this service.
  TokenVerdict verifyAccessToken(std::string_view token);

  /// An ID token the page received from `check.issuer`'s token endpoint.
  TokenVerdict verifyIdToken(std::string_view token, const IdTokenCheck& check);

  /// The keys and metadata of a configured issuer; null for any other.
  IssuerKeys* provider(std::string_view issuer);

  const VerifierSettings& settings() const { return settings_; }

 private:
  TokenVerdict verify(std::string_view token, std::string_view expectedIssuer, const IdTokenCheck* idToken);

  const VerifierSettings settings_;
  const WallClock clock_;
  std::map<std::string, std::unique_ptr<IssuerKeys>, std::less<>> providers_;  // fixed after construction
};

/// "https://host:port" of a URL (all before its path).
std::string originOf(const std::string& url);

/// The host (and port) of a URL, as a person reads it.
std::string hostOf(const std::string& url);

/// The URL of the metadata of `issuer` under RFC 8414: the well-known path inserted before the
/// issuer's path.
std::string authorizationServerMetadataUrl(const std::string& issuer);

/// Where RFC 9728 puts the metadata of the protected resource `resource`.
std::string protectedResourceMetadataUrl(const std::string& resource);

}  // namespace service::oauth
