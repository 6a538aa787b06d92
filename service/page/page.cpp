// The browser page: its files, the session endpoints and the REST endpoints behind a session.
#include "service/page/page.h"

#include <nlohmann/json.hpp>

#include "service/core/key.h"
#include "service/core/text.h"
#include "service/rest/routes.h"

namespace service {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr std::string_view kSessionPath = "/page/session";
constexpr std::string_view kApiPrefix = "/page/api/";

// The headers every page answer carries.
Reply secured(Reply reply) {
  reply.headers.emplace_back("Content-Security-Policy", std::string(kPageContentSecurityPolicy));
  reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
  reply.headers.emplace_back("X-Frame-Options", "DENY");
  reply.headers.emplace_back("Referrer-Policy", "no-referrer");
  reply.headers.emplace_back("Cross-Origin-Opener-Policy", "same-origin");
  reply.headers.emplace_back("Cross-Origin-Resource-Policy", "same-origin");
  bool cached = false;
  for (const auto& header : reply.headers) cached = cached || asciiLower(header.first) == "cache-control";
  if (!cached) reply.headers.emplace_back("Cache-Control", "no-store");
  return reply;
}

Reply refused(int status, std::string_view message) { return secured(errorReply(status, message)); }

bool overTls(const HttpRequest& request) {
  const std::string* proto = findHeader(request, "X-Forwarded-Proto");
  return proto != nullptr && asciiLower(*proto) == "https";
}

std::string sessionCookie(const HttpRequest& request, const std::string& token, long maxAge) {
  std::string cookie = std::string(kSessionCookie) + "=" + token +
                       "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" + std::to_string(maxAge);
  if (overTls(request)) cookie += "; Secure";
  return cookie;
}

// True when a request that changes something comes from the page's own origin: its Origin names
// the same host and port as its Host. Browsers send Origin with every such request.
bool fromOwnOrigin(const HttpRequest& request) {
  const std::string* origin = findHeader(request, "Origin");
  const std::string* host = findHeader(request, "Host");
  if (origin == nullptr || host == nullptr) return false;
  const std::size_t scheme = origin->find("://");
  if (scheme == std::string::npos) return false;
  return asciiLower(origin->substr(scheme + 3)) == asciiLower(*host);
}

bool isJsonBody(const HttpRequest& request) {
  const std::string* type = findHeader(request, "Content-Type");
  if (type == nullptr) return false;
  const std::string media = asciiLower(type->substr(0, type->find(';')));
  return media == "application/json";
}

Reply assetReply(const PageAsset& asset, const HttpRequest& request) {
  Reply reply{200, request.method == "HEAD" ? std::string() : std::string(asset.bytes), {}};
  reply.contentType = std::string(asset.contentType);
  // The files change only with the binary: the browser asks again each time (no-cache) and is
  // told nothing changed only through the usual revalidation, which is cheap at this size.
  reply.headers.emplace_back("Cache-Control", "no-cache");
  return secured(std::move(reply));
}

Reply sessionState(PageContext& context, const HttpRequest& request) {
  // Not signed in is an answer, not a failure: the page asks this on every load.
  const std::optional<std::string> csrf = context.sessions.csrfOf(cookieValue(request, kSessionCookie));
  if (!csrf) return secured(Reply{200, R"({"success":true,"signed_in":false})", {}});
  return secured(Reply{200, dumpJson(ojson{{"success", true}, {"signed_in", true}, {"csrf", *csrf}}), {}});
}

Reply signIn(PageContext& context, const HttpRequest& request) {
  if (!fromOwnOrigin(request)) return refused(403, "sign in from the page itself");
  if (!isJsonBody(request)) return refused(415, "send the key as JSON: {\"key\":\"…\"}");
  const json body = json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("key") || !body["key"].is_string()) {
    return refused(400, "send the key as JSON: {\"key\":\"…\"}");
  }
  // The owner's key or a member's: the session stores as the one it names.
  std::string author = kOwnerAuthor;
  if (context.requireKey) {
    const Caller caller =
        identifyCaller(context.signedIn.store, context.key, "Bearer " + body["key"].get_ref<const std::string&>());
    if (!caller.error.empty()) return refused(503, "the members cannot be asked just now; try again");
    if (!caller.author) return refused(401, "that is not the key");
    author = *caller.author;
  }
  const PageSessionTable::Opened opened = context.sessions.open(author);
  if (opened.token.empty()) return refused(500, "no randomness for a session");
  const long lifetime = static_cast<long>(context.sessions.lifetime().count());
  Reply reply{200, dumpJson(ojson{{"success", true}, {"csrf", opened.csrf}, {"expires_in", lifetime}}), {}};
  reply.headers.emplace_back("Set-Cookie", sessionCookie(request, opened.token, lifetime));
  return secured(std::move(reply));
}

// Checks that a changing request of a signed-in page may go on: own origin, live session, its
// CSRF token. Returns the refusal, if any.
std::optional<Reply> checkChange(const HttpRequest& request, const std::string& csrf) {
  if (!fromOwnOrigin(request)) return refused(403, "changes are accepted from the page itself only");
  const std::string* sent = findHeader(request, "X-CSRF-Token");
  if (sent == nullptr || !constantTimeEquals(*sent, csrf))
    return refused(403, "missing or wrong CSRF token; reload the page");
  return std::nullopt;
}

Reply signOut(PageContext& context, const HttpRequest& request) {
  const std::string token = cookieValue(request, kSessionCookie);
  const std::optional<std::string> csrf = context.sessions.csrfOf(token);
  if (!csrf) return refused(401, "not signed in");
  if (auto refusal = checkChange(request, *csrf)) return *refusal;
  context.sessions.close(token);
  Reply reply{200, R"({"success":true})", {}};
  reply.headers.emplace_back("Set-Cookie", sessionCookie(request, "", 0));
  return secured(std::move(reply));
}

Reply forward(PageContext& context, const HttpRequest& request) {
  const std::optional<std::string> csrf = context.sessions.csrfOf(cookieValue(request, kSessionCookie));
  if (!csrf) return refused(401, "not signed in");
  if (request.method != "GET" && request.method != "HEAD") {
    if (auto refusal = checkChange(request, *csrf)) return *refusal;
  }
  HttpRequest inner = request;
  inner.path = request.path.substr(kApiPrefix.size() - 1);  // keeps the leading "/"
  ServiceContext asSignedIn = context.signedIn;
  asSignedIn.author = context.sessions.authorOf(cookieValue(request, kSessionCookie));
  const RouteContext routes{&asSignedIn, "", {}, {}};
  return secured(routeRequest(routes, inner));
}

}  // namespace

PageContext::PageContext(Store* store, std::string key_, bool requireKey_, AllowedHosts hosts_, std::size_t maxSessions,
                         std::chrono::seconds lifetime, SessionClock clock)
    : key(std::move(key_)),
      requireKey(requireKey_),
      hosts(std::move(hosts_)),
      signedIn{"", store, false},
      sessions(maxSessions, lifetime, std::move(clock)) {}

std::string cookieValue(const HttpRequest& request, std::string_view name) {
  for (const auto& [header, value] : request.headers) {
    if (asciiLower(header) != "cookie") continue;
    std::string_view rest(value);
    while (!rest.empty()) {
      const std::size_t semicolon = rest.find(';');
      std::string_view pair = rest.substr(0, semicolon);
      rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      const std::size_t equals = pair.find('=');
      if (equals != std::string_view::npos && pair.substr(0, equals) == name)
        return std::string(pair.substr(equals + 1));
    }
  }
  return {};
}

Reply handlePageRequest(PageContext& context, const HttpRequest& request) {
  if (const std::string which = refusedHostHeader(context.hosts, request); !which.empty()) {
    return refused(403, which == "Host" ? "the Host header names a host this service does not serve"
                                        : "requests from this Origin are not accepted");
  }
  const std::string& path = request.path;
  const bool reading = request.method == "GET" || request.method == "HEAD";
  if (path == kSessionPath) {
    if (reading) return sessionState(context, request);
    if (request.method == "POST") return signIn(context, request);
    if (request.method == "DELETE") return signOut(context, request);
    return secured(methodNotAllowedReply(request.method, "GET, POST, DELETE"));
  }
  if (path.size() > kApiPrefix.size() && path.compare(0, kApiPrefix.size(), kApiPrefix) == 0) {
    return forward(context, request);
  }
  if (const PageAsset* asset = findPageAsset(path == "/" ? "/page/index.html" : std::string_view(path))) {
    if (!reading) return secured(methodNotAllowedReply(request.method, "GET"));
    return assetReply(*asset, request);
  }
  return secured(notFoundReply(request.method, path));
}

}  // namespace service
