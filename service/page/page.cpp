// The browser page: its files, the session endpoints and the REST endpoints behind a session.
#include "service/page/page.h"

#include <nlohmann/json.hpp>

#include <charconv>

#include "service/core/key.h"
#include "service/core/random.h"
#include "service/core/text.h"
#include "service/oauth/jwt.h"
#include "service/page/markdown.h"
#include "service/rest/routes.h"
#include "service/store/callers.h"

namespace service {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr std::string_view kSessionPath = "/page/session";
constexpr std::string_view kApiBase = "/page/api";
constexpr std::string_view kRenderPath = "/page/render/";

// The headers every page answer carries (once, however often it is secured).
Reply secured(Reply reply) {
  for (const auto& header : reply.headers) {
    if (header.first == "Content-Security-Policy") return reply;
  }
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

// Over the service's own TLS, or behind a TLS-terminating proxy that says so. Cookies are not
// tied to a port: a session cookie without Secure would go out on a plain http:// load too.
bool overTls(const HttpRequest& request) {
  if (request.secure) return true;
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
  const CallerLookup session = lookUpPageSession(context, request);
  if (session.refused == Refusal::unavailable) return refused(503, "the members cannot be asked just now; try again");
  if (session.refused == Refusal::lookupFailed) return refused(500, "the members cannot be asked");
  if (!session.caller.known()) {
    if (!context.oidc.configured()) return secured(Reply{200, R"({"success":true,"signed_in":false})", {}});
    // The page offers the provider's sign-in beside the key's.
    return secured(Reply{200,
                         dumpJson(ojson{{"success", true},
                                        {"signed_in", false},
                                        {"sign_in_with", {{"name", context.oidc.name}, {"url", kOidcStartPath}}}}),
                         {}});
  }
  // "name": who signed in, as their memories' "author" names them (the owner: "owner").
  return secured(Reply{200,
                       dumpJson(ojson{{"success", true},
                                      {"signed_in", true},
                                      {"csrf", csrfTokenOf(cookieValue(request, kSessionCookie))},
                                      {"name", session.caller.name},
                                      {"owner", session.caller.kind == Caller::Kind::owner}}),
                       {}});
}

// GET /page/render/ID: the memory as REST reads it, and the Markdown of its body (all but its
// heading line) as the HTML of markdown.h.
Reply renderMemory(PageContext& context, const Caller& caller, std::string_view tail) {
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), id);
  if (tail.empty() || ec != std::errc() || end != tail.data() + tail.size() || id < 1) {
    return errorReply(400, "the memory id must be a whole number from 1");
  }
  const GetResult found = getMemory(*context.service.store, id, caller.viewer());
  if (!found.memory) return storeFailure(found.error);
  ojson answer{{"success", true}, {"memory", memoryJson(*found.memory)}};
  answer["html"] = renderMarkdownHtml(memoryBodyMarkdown(found.memory->memory.content));
  return Reply{200, dumpJson(answer), {}};
}

Reply signIn(PageContext& context, const HttpRequest& request) {
  if (!fromOwnOrigin(request)) return refused(403, "sign in from the page itself");
  const json body = json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("key") || !body["key"].is_string()) {
    return refused(400, "send the key as JSON: {\"key\":\"…\"}");
  }
  // The owner's key or a member's: the session stores as the one it names.
  const std::string& key = body["key"].get_ref<const std::string&>();
  Caller caller = Caller::owner();
  if (context.requireKey) {
    KeyCaller found = callerOfKey(*context.service.store, context.keys, key);
    if (!found.error.empty()) {
      return found.error.code == StoreCode::unavailable ? refused(503, "the members cannot be asked just now; try again")
                                                        : refused(500, "the members cannot be asked");
    }
    if (!found.caller.known()) return refused(401, "that is not the key");
    caller = std::move(found.caller);
  }
  const PageSessionTable::Opened opened = context.sessions.open(caller, context.requireKey ? memberKeyHash(key) : "");
  if (opened.error.code == StoreCode::unavailable) return refused(503, "the sessions cannot be kept just now; try again");
  if (opened.token.empty()) return refused(500, opened.error.empty() ? "no randomness for a session" : "the session cannot be kept");
  const long lifetime = static_cast<long>(context.sessions.lifetime().count());
  Reply reply{200,
              dumpJson(ojson{{"success", true},
                             {"csrf", opened.csrf},
                             {"expires_in", lifetime},
                             {"name", caller.name},
                             {"owner", caller.kind == Caller::Kind::owner}}),
              {}};
  reply.headers.emplace_back("Set-Cookie", sessionCookie(request, opened.token, lifetime));
  return secured(std::move(reply));
}

// A redirect (302 or 303) to `location`.
Reply redirect(int status, const std::string& location) {
  Reply reply{status, "", {}};
  reply.contentType.clear();
  reply.headers.emplace_back("Location", location);
  return secured(std::move(reply));
}

std::string signInCookie(const HttpRequest& request, const std::string& value, long maxAge) {
  // Lax, not Strict: the provider's redirect back is a navigation from its site, which must carry
  // it. Only the callback's path sees it.
  std::string cookie = std::string(kSignInCookie) + "=" + value + "; Path=/page/oidc/; HttpOnly; SameSite=Lax; Max-Age=" +
                       std::to_string(maxAge);
  if (overTls(request)) cookie += "; Secure";
  return cookie;
}

// GET /page/oidc/start: a sign-in with the provider begins.
Reply startSignIn(PageContext& context, const HttpRequest& request) {
  PageOidc& oidc = context.oidc;
  oauth::IssuerKeys* provider = oidc.verifier->provider(oidc.issuer);
  const oauth::IssuerKeys::Found found = provider != nullptr ? provider->metadata() : oauth::IssuerKeys::Found{};
  if (!found.keys || !oauth::isHttpsUrl(found.metadata.authorizationEndpoint)) {
    if (oidc.log) oidc.log("page sign-in with " + oidc.issuer + " cannot start: " + (found.error.empty() ? "its metadata names no https:// authorization_endpoint" : found.error));
    return refused(503, "the identity provider cannot be reached just now; try again, or sign in with a key");
  }
  unsigned char verifierBytes[32];
  const std::string id = randomHex(32);
  PendingSignIns::Pending pending{randomHex(32), randomHex(32), {}};
  if (id.empty() || pending.state.empty() || pending.nonce.empty() || !randomBytes(verifierBytes, sizeof verifierBytes)) {
    return refused(500, "no randomness for a sign-in");
  }
  pending.codeVerifier = oauth::base64UrlEncode(std::string_view(reinterpret_cast<char*>(verifierBytes), sizeof verifierBytes));
  const std::string& endpoint = found.metadata.authorizationEndpoint;
  std::string location = endpoint + (endpoint.find('?') == std::string::npos ? "?" : "&");
  const std::pair<const char*, std::string> parameters[] = {
      {"response_type", "code"},
      {"client_id", oidc.clientId},
      {"redirect_uri", oidc.redirectUri},
      {"scope", oidc.scope},
      {"state", pending.state},
      {"nonce", pending.nonce},
      {"code_challenge", oauth::pkceChallenge(pending.codeVerifier)},
      {"code_challenge_method", "S256"},
  };
  bool first = true;
  for (const auto& [name, value] : parameters) {
    location += (first ? "" : "&") + std::string(name) + "=" + oauth::formEncode(value);
    first = false;
  }
  context.signIns.add(id, std::move(pending));
  Reply reply = redirect(302, location);
  reply.headers.emplace_back("Set-Cookie", signInCookie(request, id, static_cast<long>(context.signIns.lifetime().count())));
  return reply;
}

// GET /page/oidc/callback: the provider sends the browser back with a code (or an error).
Reply finishSignIn(PageContext& context, const HttpRequest& request) {
  PageOidc& oidc = context.oidc;
  const auto fail = [&](const std::string& reason, const char* outcome = "failed") {
    if (oidc.log) oidc.log("page sign-in with " + oidc.issuer + " refused: " + reason);
    Reply reply = redirect(303, std::string("/?signin=") + outcome);
    reply.headers.emplace_back("Set-Cookie", signInCookie(request, "", 0));
    return reply;
  };
  const auto parameter = [&request](const char* name) {
    const auto it = request.query.find(name);
    return it == request.query.end() ? std::string() : it->second;
  };
  const std::optional<PendingSignIns::Pending> pending = context.signIns.take(cookieValue(request, kSignInCookie));
  if (!pending) return fail("no sign-in of this browser is under way (or it took too long)");
  const std::string state = parameter("state");
  if (state.empty() || !constantTimeEquals(state, pending->state)) return fail("the state is not this sign-in's");
  // RFC 9207: an answer naming another issuer is another provider's.
  if (const std::string iss = parameter("iss"); !iss.empty() && iss != oidc.issuer) {
    return fail("the answer names another issuer");
  }
  if (const std::string error = parameter("error"); !error.empty()) {
    const bool plain = std::all_of(error.begin(), error.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
    return fail("the provider answered " + (plain && error.size() <= 64 ? error : std::string("an error")));
  }
  const std::string code = parameter("code");
  if (code.empty()) return fail("the provider sent no code");
  oauth::IssuerKeys* provider = oidc.verifier->provider(oidc.issuer);
  const oauth::IssuerKeys::Found found = provider != nullptr ? provider->metadata() : oauth::IssuerKeys::Found{};
  if (!found.keys || !oauth::isHttpsUrl(found.metadata.tokenEndpoint)) return fail("its token endpoint cannot be had");
  std::vector<std::pair<std::string, std::string>> fields = {
      {"grant_type", "authorization_code"},
      {"code", code},
      {"redirect_uri", oidc.redirectUri},
      {"code_verifier", pending->codeVerifier},
  };
  if (oidc.clientSecret.empty()) fields.emplace_back("client_id", oidc.clientId);
  const oauth::HttpsAnswer answer = oidc.post(found.metadata.tokenEndpoint, fields,
                                              oidc.clientSecret.empty() ? std::string() : oidc.clientId, oidc.clientSecret);
  if (answer.status != 200) {
    return fail(answer.status == 0 ? "its token endpoint cannot be reached: " + answer.error
                                   : "its token endpoint answered HTTP " + std::to_string(answer.status));
  }
  const json tokens = json::parse(answer.body, nullptr, false);
  if (!tokens.is_object() || !tokens.contains("id_token") || !tokens["id_token"].is_string()) {
    return fail("its token endpoint sent no ID token");
  }
  const oauth::TokenVerdict verdict = oidc.verifier->verifyIdToken(
      tokens["id_token"].get_ref<const std::string&>(), {oidc.issuer, oidc.clientId, pending->nonce});
  if (!verdict.ok) return fail("its ID token: " + verdict.reason);
  KeyCaller member = callerOfIdentity(*context.service.store, verdict.member, oidc.addMembers);
  if (!member.error.empty()) return fail("the members cannot be asked: " + member.error.message);
  if (!member.caller.known()) return fail("the identity it names is no member", "not-member");
  const PageSessionTable::Opened opened = context.sessions.open(member.caller, "", true);
  if (opened.token.empty()) {
    return fail(opened.error.empty() ? "no randomness for a session" : "the session cannot be kept: " + opened.error.message);
  }
  Reply reply = redirect(303, "/");
  reply.headers.emplace_back("Set-Cookie",
                             sessionCookie(request, opened.token, static_cast<long>(context.sessions.lifetime().count())));
  reply.headers.emplace_back("Set-Cookie", signInCookie(request, "", 0));
  return reply;
}

Reply signOut(PageContext& context, const HttpRequest& request) {
  context.sessions.close(cookieValue(request, kSessionCookie));
  Reply reply{200, R"({"success":true})", {}};
  reply.headers.emplace_back("Set-Cookie", sessionCookie(request, "", 0));
  return secured(std::move(reply));
}

// The page words what concerns its sessions; everything else as REST does.
Reply refusePage(const RefusedRequest& request) {
  switch (request.why) {
    case Refusal::missingCredential:
    case Refusal::badCredential:
      return errorReply(401, "not signed in");
    case Refusal::crossSiteChange:
      return errorReply(403, "changes are accepted from the page itself only");
    case Refusal::missingCsrf:
      return errorReply(403, "missing or wrong CSRF token; reload the page");
    case Refusal::unavailable:
      return errorReply(503, "the members cannot be asked just now; try again");
    case Refusal::lookupFailed:
      return errorReply(500, "the members cannot be asked");
    default:
      return restFamily().refuse(request);
  }
}

}  // namespace

const RouteFamily& pageFamily() {
  static const RouteFamily family{
      "page", refusePage, [](int status, std::string_view message) { return errorReply(status, message); }, secured};
  return family;
}

namespace {

// The part of a session's check its cookie answers, without the store: nobody without one; for a
// change, refused when it is not from the page's own origin or lacks the session's CSRF token
// (made from the token itself).
std::optional<CallerLookup> checkSession(const HttpRequest& request, const std::string& token) {
  if (token.empty()) return CallerLookup{};
  if (request.method != "GET" && request.method != "HEAD") {
    if (!fromOwnOrigin(request)) return CallerLookup{{}, Refusal::crossSiteChange, {}};
    const std::string* sent = findHeader(request, "X-CSRF-Token");
    if (sent == nullptr || !constantTimeEquals(*sent, csrfTokenOf(token))) {
      return CallerLookup{{}, Refusal::missingCsrf, {}};
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<CallerLookup> checkPageSession(PageContext&, const HttpRequest& head) {
  return checkSession(head, cookieValue(head, kSessionCookie));
}

CallerLookup lookUpPageSession(PageContext& context, const HttpRequest& request) {
  const std::string token = cookieValue(request, kSessionCookie);
  if (std::optional<CallerLookup> known = checkSession(request, token)) return std::move(*known);
  PageSessionTable::Found found = context.sessions.find(token);
  if (!found.error.empty()) return {{}, lookupRefusal(found.error.code), found.error.message};
  if (!found.live) return {};
  const PageSessionTable::Live& live = *found.live;
  if (!context.requireKey) return {live.caller, {}, {}};
  // The key that signed in must still name the one who did (the provider's member must still be
  // one): a member removed since, or an owner key retired, ends the session.
  const KeyCaller now = live.identity ? callerOfIdentity(*context.service.store, live.caller.name, false)
                                      : callerOfKeyHash(*context.service.store, context.keys, live.keyHash);
  if (!now.error.empty()) return {{}, lookupRefusal(now.error.code), now.error.message};
  if (now.caller != live.caller) {
    context.sessions.close(token);
    return {};
  }
  return {live.caller, {}, {}};
}

PageContext::PageContext(Store* store, std::string key_, bool requireKey_, std::size_t maxSessions,
                         std::chrono::seconds lifetime, SessionClock clock)
    : keys({std::move(key_)}),
      requireKey(requireKey_),
      service{store},
      sessions(store, maxSessions, lifetime, std::move(clock)) {}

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

void addPageRoutes(RouteTable& table, PageContext& context) {
  const RouteFamily* family = &pageFamily();
  // `signsIn`: a wrong key at the sign-in is slowed down as a wrong key anywhere.
  const auto add = [&](std::string name, std::vector<std::string> methods, std::string path, Credential credential,
                       std::vector<std::string> bodyTypes, RouteHandler handler, bool signsIn = false) {
    Route route;
    route.signsIn = signsIn;
    route.name = "page." + std::move(name);
    route.methods = std::move(methods);
    route.path = std::move(path);
    route.family = family;
    route.credential = credential;
    route.bodyTypes = std::move(bodyTypes);
    route.handler = std::move(handler);
    table.add(std::move(route));
  };
  const std::string session(kSessionPath);
  add("session", {"GET"}, session, Credential::none, {},
      [&context](const RequestContext&, const HttpRequest& request) { return sessionState(context, request); });
  add("sign-in", {"POST"}, session, Credential::none, {std::string(kJsonType)},
      [&context](const RequestContext&, const HttpRequest& request) { return signIn(context, request); },
      true);
  add("sign-out", {"DELETE"}, session, Credential::session, {},
      [&context](const RequestContext&, const HttpRequest& request) { return signOut(context, request); });
  if (context.oidc.configured()) {
    add("oidc-start", {"GET"}, std::string(kOidcStartPath), Credential::none, {},
        [&context](const RequestContext&, const HttpRequest& request) { return startSignIn(context, request); });
    add("oidc-callback", {"GET"}, std::string(kOidcCallbackPath), Credential::none, {},
        [&context](const RequestContext&, const HttpRequest& request) { return finishSignIn(context, request); });
  }
  add("render", {"GET"}, std::string(kRenderPath), Credential::session, {},
      [&context](const RequestContext& request, const HttpRequest&) { return renderMemory(context, request.caller, request.tail); });
  for (const std::string_view path : pageAssetPaths()) {
    const PageAsset* asset = findPageAsset(path);
    const auto serve = [asset](const RequestContext&, const HttpRequest& request) { return assetReply(*asset, request); };
    add("file", {"GET"}, std::string(path), Credential::none, {}, serve);
    if (path == "/page/index.html") add("index", {"GET"}, "/", Credential::none, {}, serve);
  }
  addRestRoutes(table, {&context.service, std::string(kApiBase), Credential::session, family});
}

}  // namespace service
