// The browser page at / : its files (built into the binary from service/page/assets/), sign-in
// with the key into a session cookie, and the REST endpoints of rest/ under /page/api/ for the
// signed-in page, all registered in the service's route table.
//
//   PageContext page{&store, key, requireKey};
//   addPageRoutes(table, page);
//   … the front door's session credential: lookUpPageSession(page, request)
//
//   GET    /                 the page (index.html); /page/app.js, /page/style.css, /page/icon.svg
//   GET    /page/session     {"success":true,"signed_in":true,"csrf":…,"name":…,"owner":…}, or
//                            "signed_in":false; "name" is who signed in, as memories' "author"
//                            names them ("owner" for the owner's key)
//   POST   /page/session     {"key":…} as JSON: signs in, sets the cookie, answers the CSRF token,
//                            the session's lifetime in seconds ("expires_in"), "name" and "owner"
//   GET    /page/render/ID   the memory as REST reads it and its body's Markdown as safe HTML:
//                            {"success":true,"memory":{…},"html":…} (markdown.h)
//   DELETE /page/session     signs out and clears the cookie
//   GET    /page/oidc/start, /page/oidc/callback   sign-in with the identity provider (oidc.h),
//                            when it is configured; GET /page/session then names it
//                            ("sign_in_with": {"name":…, "url":"/page/oidc/start"})
//   *      /page/api/PATH    the REST endpoint {base}/PATH (memories, stats, export, import, …)
//
// Every answer carries a Content-Security-Policy that admits this service's own files only and no
// inline script, and refuses framing. The front door checks every request's Host and Origin
// (403, against DNS rebinding), and for a session the cookie, and for a change the page's own
// origin (Origin equal to Host) and the session's CSRF token in X-CSRF-Token (403 otherwise).
// The session's key is asked of the store again on every request, so a removed member is signed
// out at once. The session cookie is HttpOnly and SameSite=Strict, Secure when a proxy in front
// says the page was reached over TLS (X-Forwarded-Proto: https). The key is read from the sign-in
// body only and never written anywhere.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "service/core/limits.h"
#include "service/http/front_door.h"
#include "service/http/route_table.h"
#include "service/http/types.h"
#include "service/page/oidc.h"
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

/// The paths of every file of the page.
std::vector<std::string_view> pageAssetPaths();

/// Everything the page needs; one per listener, shared by its threads.
struct PageContext {
  PageContext(Store* store, std::string key, bool requireKey,
              std::size_t maxSessions = limits::kPageSessions.bytes(),
              std::chrono::seconds lifetime = std::chrono::seconds(limits::kPageSessionLifetime.value),
              SessionClock clock = {});

  std::string key;      // the owner's key a sign-in may present
  std::string keyHash;  // its hash, as sessions keep it
  bool requireKey = true;
  ServiceContext service;  // the REST handlers' context
  PageSessionTable sessions;
  PageOidc oidc;           // sign-in with the identity provider, when configured (before addPageRoutes)
  PendingSignIns signIns;  // its sign-ins under way
};

/// How the page words refusals, and the headers every one of its answers carries.
const RouteFamily& pageFamily();

/// Adds the page's routes to `table`; `context` must outlive it.
void addPageRoutes(RouteTable& table, PageContext& context);

/// Who the session of `request` is (the front door's session credential): nobody without a live
/// session; for a change, refused when it is not from the page's own origin or lacks the
/// session's CSRF token; unavailable when the store cannot be asked whether the key that signed
/// in still names the one who did (a removed member's session ends here).
CallerLookup lookUpPageSession(PageContext& context, const HttpRequest& request);

/// What the head alone tells of the session of `request`, without the store (the front door's
/// head check): nobody without a live session, the refusals of a change as above, the caller
/// with no key asked for; nothing when the store must be asked (lookUpPageSession).
std::optional<CallerLookup> checkPageSession(PageContext& context, const HttpRequest& head);

/// The value of the cookie `name` in the request's Cookie headers, or empty.
std::string cookieValue(const HttpRequest& request, std::string_view name);

}  // namespace service
