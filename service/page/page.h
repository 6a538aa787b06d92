// The browser page at / : its files (built into the binary from service/page/assets/), sign-in
// with the key into a session cookie, and the REST endpoints of rest/ under /page/api/ for the
// signed-in page.
//
//   PageContext page{&store, key, requireKey, {listenHost, allowedHosts}};
//   routes.page = [&page](const HttpRequest& r) { return handlePageRequest(page, r); };
//
//   GET    /                 the page (index.html); /page/app.js, /page/style.css, /page/icon.svg
//   GET    /page/session     {"success":true,"signed_in":true,"csrf":…}, or "signed_in":false
//   POST   /page/session     {"key":…} as JSON: signs in, sets the cookie, answers the CSRF token
//                            and the session's lifetime in seconds ("expires_in")
//   DELETE /page/session     signs out and clears the cookie
//   *      /page/api/PATH    the REST endpoint {base}/PATH (memories, stats, export, import, …)
//
// Every answer carries a Content-Security-Policy that admits this service's own files only and no
// inline script, and refuses framing. Every request's Host and Origin must name this machine or
// an allowed host (403, against DNS rebinding). A request that changes something must come from
// the page's own origin (Origin equal to Host) and, once signed in, carry the session's CSRF
// token in X-CSRF-Token (403 otherwise). The session cookie is HttpOnly and SameSite=Strict,
// Secure when a proxy in front says the page was reached over TLS (X-Forwarded-Proto: https).
// The key is read from the sign-in body only and never written anywhere.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "service/core/limits.h"
#include "service/http/host_check.h"
#include "service/http/types.h"
#include "service/page/sessions.h"
#include "service/rest/handlers.h"
#include "service/store/store.h"

namespace service {

/// The name of the session cookie.
inline constexpr std::string_view kSessionCookie = "tolv_session";

/// The policy every page answer carries.
inline constexpr std::string_view kPageContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

/// One file of the page, built into the binary.
struct PageAsset {
  std::string_view path;         // the path it is served at, e.g. "/page/app.js"
  std::string_view contentType;  // e.g. "text/javascript; charset=utf-8"
  std::string_view bytes;
};

/// The file served at `path`, or null.
const PageAsset* findPageAsset(std::string_view path);

/// Everything the page needs; one per listener, shared by its threads.
struct PageContext {
  PageContext(Store* store, std::string key, bool requireKey, AllowedHosts hosts,
              std::size_t maxSessions = limits::kPageSessions.bytes(),
              std::chrono::seconds lifetime = std::chrono::seconds(limits::kPageSessionLifetime.value),
              SessionClock clock = {});

  std::string key;  // the key a sign-in must present
  bool requireKey = true;
  AllowedHosts hosts;
  ServiceContext signedIn;  // the REST handlers' context for a signed-in page: no key asked
  PageSessionTable sessions;
};

/// The answer to a request for / or /page/….
Reply handlePageRequest(PageContext& context, const HttpRequest& request);

/// The value of the cookie `name` in the request's Cookie headers, or empty.
std::string cookieValue(const HttpRequest& request, std::string_view name);

}  // namespace service
