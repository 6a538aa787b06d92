// The page's sign-in with the team's identity provider: OpenID Connect's authorization code
// flow with PKCE (S256), its state and nonce checked, the code exchanged by the service itself
// over HTTPS, the ID token verified as an access token is (oauth/verifier.h) and its member
// asked of the store. The session it opens is a page session like a key's, recording that the
// provider named the member: the member is asked of the store again on every request, so that a
// removed member is signed out at once.
//
//   GET /page/oidc/start     a sign-in begins: 302 to the provider's authorization endpoint, and
//                            a cookie that ties the browser to it (tolv_oidc: HttpOnly,
//                            SameSite=Lax so that the provider's redirect back carries it, only
//                            under /page/oidc/, 10 minutes)
//   GET /page/oidc/callback  the provider's redirect: the code exchanged, the session cookie set,
//                            303 to /; on any failure 303 to /?signin=failed (or =not-member), the
//                            reason in the service's log (never a code, token or secret)
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "service/core/limits.h"
#include "service/core/mutex.h"
#include "service/oauth/https_client.h"
#include "service/oauth/verifier.h"

namespace service {

/// The cookie that ties a browser to its sign-in under way.
inline constexpr std::string_view kSignInCookie = "tolv_oidc";
inline constexpr std::string_view kOidcStartPath = "/page/oidc/start";
inline constexpr std::string_view kOidcCallbackPath = "/page/oidc/callback";

/// The page's client of the provider. Unset (no verifier): the page signs in with keys only.
struct PageOidc {
  oauth::TokenVerifier* verifier = nullptr;  // the provider's keys; must outlive the page
  std::string issuer;       // one of the verifier's
  std::string clientId;
  std::string clientSecret;  // empty: a public client (PKCE alone)
  std::string redirectUri;   // …/page/oidc/callback as the browser reaches it
  std::string scope = "openid";
  bool addMembers = false;   // an identity naming no member becomes one
  std::string name;          // the provider as the page's button names it
  oauth::PostForm post;      // the token exchange
  std::function<void(const std::string& line)> log = nullptr;

  bool configured() const { return verifier != nullptr; }
};

/// Sign-ins under way: what the callback must find again (the state, the nonce, PKCE's
/// verifier), under the random value of the browser's tolv_oidc cookie. Each is taken once;
/// bounded in number and time.
class PendingSignIns {
 public:
  struct Pending {
    std::string state;
    std::string nonce;
    std::string codeVerifier;
  };
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit PendingSignIns(std::size_t max = limits::kPendingSignIns.bytes(),
                          std::chrono::seconds lifetime = std::chrono::seconds(limits::kSignInTime.value),
                          Clock clock = {});

  /// Keeps `pending` under `id`.
  void add(const std::string& id, Pending pending) EXCLUDES(mutex_);
  /// The sign-in under `id`, taken out: a second call finds nothing. Nothing when unknown or old.
  std::optional<Pending> take(const std::string& id) EXCLUDES(mutex_);

  std::chrono::seconds lifetime() const { return lifetime_; }

 private:
  struct Entry {
    Pending pending;
    std::chrono::steady_clock::time_point expires;
  };
  std::chrono::steady_clock::time_point now() const;

  const std::size_t max_;
  const std::chrono::seconds lifetime_;
  const Clock clock_;
  Mutex mutex_;
  std::map<std::string, Entry> entries_ GUARDED_BY(mutex_);
};

}  // namespace service
