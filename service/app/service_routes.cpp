// The service's routes and the callers of its credentials.
#include "service/app/service_routes.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "service/core/key.h"
#include "service/core/text.h"
#include "service/oauth/jwt.h"
#include "service/rest/routes.h"
#include "service/store/callers.h"

namespace service {

// Members are initialised in the order the header declares them, not the order written here.
// settings_ comes first because the others read it (the parameter is already moved from), and
// door_ last because doorSettings() hands out the address of metrics_ and reads settings_. Keep
// that order when adding members.
ServiceRoutes::ServiceRoutes(ServiceRoutesSettings settings)
    : settings_(std::move(settings)),
      rest_{settings_.store, settings_.importScope},
      page_(settings_.store, settings_.key, settings_.requireKey),
      door_(table_, doorSettings()) {
  mcp_.protocol = McpContext{settings_.store, settings_.recallChars};
  addRestRoutes(table_, {&rest_, settings_.basePath, Credential::bearer, &restFamily(), settings_.quickRemember});
  addMcpRoutes(table_, mcp_);
  page_.oidc = settings_.pageOidc;
  page_.service.importScope = settings_.importScope;
  addPageRoutes(table_, page_);
  if (settings_.verifier != nullptr) addResourceMetadataRoutes();
  operations_.store = settings_.store;
  operations_.requests = &metrics_;
  addOperationsRoutes(table_, operations_, &restFamily());
  if (!settings_.keys.empty()) page_.keys.replace(settings_.keys);
}

// Swaps the whole set of keys, then ends the page sessions of those that dropped out. `retired` is
// filled by replace(), so the sessions can be closed only after the new set is in force. It holds
// hashes, and the returned line carries nothing but counts.
std::string ServiceRoutes::replaceOwnerKeys(std::vector<std::string> keys) {
  const std::size_t before = page_.keys.current()->keys.size();
  std::vector<std::string> retired;
  page_.keys.replace(std::move(keys), &retired);
  const std::size_t now = page_.keys.current()->keys.size();
  // The new count is before - retired + added, solved for added. With 2 keys before, 1 retired and
  // 2 now, that is 2 + 1 - 2 = 1. Adding first keeps the unsigned sum from passing below zero on
  // the way.
  const std::size_t added = now + retired.size() - before;
  std::int64_t ended = 0;
  for (const auto& hash : retired) ended += page_.sessions.closeSignedInWith(hash);
  if (added == 0 && retired.empty()) return "the owner's keys are as they were (" + std::to_string(now) + ")";
  std::string line = "the owner's keys: ";
  if (added > 0) line += std::to_string(added) + " added, ";
  if (!retired.empty()) {
    line += std::to_string(retired.size()) + " retired (" + std::to_string(ended) + " page sessions signed in with " +
            (retired.size() == 1 ? "it" : "them") + " ended), ";
  }
  return line + std::to_string(now) + " accepted now";
}

namespace {

constexpr std::string_view kResourceMetadataPath = "/.well-known/oauth-protected-resource";

// The path of a URL, "" for none or "/".
std::string urlPath(const std::string& url) {
  const std::size_t scheme = url.find("://");
  // The search starts after "://", whose own slashes would otherwise be taken for the start of the
  // path.
  const std::size_t slash = scheme == std::string::npos ? std::string::npos : url.find('/', scheme + 3);
  if (slash == std::string::npos) return {};
  // With no query or fragment find_first_of gives npos. The length is then still larger than what
  // remains, and substr stops at the end of the string.
  std::string path = url.substr(slash, url.find_first_of("?#", slash) - slash);
  return path == "/" ? std::string() : path;
}

}  // namespace

// The document is built and serialised once, and each handler holds its own copy, so requests read
// no settings. Call it only with a verifier, whose settings it reads.
void ServiceRoutes::addResourceMetadataRoutes() {
  const oauth::VerifierSettings& oauth = settings_.verifier->settings();
  nlohmann::ordered_json metadata = {
      {"resource", oauth.resource},
      {"authorization_servers", oauth.issuers},
      {"scopes_supported", {oauth::kReadScope, oauth::kWriteScope}},
      {"bearer_methods_supported", {"header"}},
      {"resource_name", "tolv-memory-service"},
  };
  const std::string document = metadata.dump();
  // Public metadata, at the same names as everything else (Host and Origin checked as for /mcp,
  // whose clients ask for it).
  std::vector<std::string> paths = {std::string(kResourceMetadataPath), std::string(kResourceMetadataPath) + "/mcp"};
  // A resource with the path "/mcp", or with none, gives a name already in the list. Any other
  // path, such as "/api", adds a third route.
  if (const std::string own = std::string(kResourceMetadataPath) + urlPath(oauth.resource);
      std::find(paths.begin(), paths.end(), own) == paths.end()) {
    paths.push_back(own);
  }
  for (const auto& path : paths) {
    Route route;
    route.name = "oauth.resource-metadata";
    route.methods = {"GET"};
    route.path = path;
    route.family = &restFamily();
    route.credential = Credential::none;
    route.handler = [document](const RequestContext&, const HttpRequest& request) {
      // HEAD gets the same status and headers with an empty body.
      Reply reply{200, request.method == "HEAD" ? std::string() : document, {}};
      // Caches may keep the document for 300 seconds, so clients can see changed metadata up to
      // five minutes late.
      reply.headers.emplace_back("Cache-Control", "max-age=300");
      return reply;
    };
    table_.add(std::move(route));
  }
}

// Builds the WWW-Authenticate value for a refused request. It reads the verifier without a test,
// which holds because doorSettings() installs it only when there is one.
std::string ServiceRoutes::challenge(const RefusedRequest& refused) const {
  const oauth::VerifierSettings& oauth = settings_.verifier->settings();
  std::string value = "Bearer realm=\"tolv-memory-service\"";
  if (refused.why == Refusal::badCredential) value += ", error=\"invalid_token\"";
  // The needed scope alone is named here, from the detail that lookUpTokenCaller() filled in.
  // Every other refusal, a bad credential included, takes the else branch and lists both scopes.
  if (refused.why == Refusal::insufficientScope) {
    value += ", error=\"insufficient_scope\", scope=\"" + refused.detail + "\"";
  } else {
    value += ", scope=\"" + std::string(oauth::kReadScope) + " " + std::string(oauth::kWriteScope) + "\"";
  }
  return value + ", resource_metadata=\"" + oauth::protectedResourceMetadataUrl(oauth.resource) + "\"";
}

// The callbacks capture `this`, so the object must stay where it was built; the deleted copy
// operations see to that.
FrontDoorSettings ServiceRoutes::doorSettings() {
  FrontDoorSettings door;
  door.hosts = settings_.hosts;
  door.fallback = &restFamily();
  door.log = settings_.log;
  door.metrics = &metrics_;
  door.callerFromHead = [this](const HttpRequest& head, Credential credential) {
    return callerFromHead(head, credential);
  };
  door.lookUpCaller = [this](const HttpRequest& request, Credential credential) {
    return lookUpCaller(request, credential);
  };
  if (settings_.verifier != nullptr) {
    door.challenge = [this](const RefusedRequest& refused) { return challenge(refused); };
  }
  return door;
}

// Answers from the request's head when that needs neither the store nor a token check. An empty
// optional means undecided, not refused: lookUpCaller() then has to settle it.
std::optional<CallerLookup> ServiceRoutes::callerFromHead(const HttpRequest& head, Credential credential) {
  if (credential == Credential::session) return checkPageSession(page_, head);
  if (!settings_.requireKey) return CallerLookup{Caller::owner(), {}, {}};
  const std::string_view token = bearerToken(head);
  const std::optional<Caller> caller = callerOfKeyAtOnce(page_.keys, token);
  if (!caller) return std::nullopt;  // only the store knows a member's key
  // A token is verified on a worker: its issuer's keys may have to be fetched.
  if (!caller->known() && settings_.verifier != nullptr && oauth::looksLikeJwt(token)) return std::nullopt;
  return CallerLookup{*caller, {}, {}};
}

// Goes from the token to the scope to the member, and stops at the first that fails.
CallerLookup ServiceRoutes::lookUpTokenCaller(const HttpRequest& request, std::string_view token) {
  const oauth::TokenVerdict verdict = settings_.verifier->verifyAccessToken(token);
  if (!verdict.ok) {
    // A failed credential (slowed down as a wrong key is); the reason, never the token, is logged.
    if (settings_.log) settings_.log("refused an access token from " + request.peer + ": " + verdict.reason);
    return {};
  }
  const std::string_view needed = door_.writes(request) ? oauth::kWriteScope : oauth::kReadScope;
  // Checked before the store is asked, so a token that lacks the scope never adds a member. A
  // write with a read-only token is refused here with the write scope as detail, which challenge()
  // repeats to the client.
  if (!verdict.hasScope(needed)) return {{}, Refusal::insufficientScope, std::string(needed)};
  KeyCaller found = callerOfIdentity(*settings_.store, verdict.member, settings_.addMembers);
  if (!found.error.empty()) return {{}, lookupRefusal(found.error.code), std::move(found.error.message)};
  if (!found.caller.known()) return {{}, Refusal::notMember, {}};
  return {std::move(found.caller), {}, {}};
}

// The full lookup, which may ask the store or verify a token. It tests in the same order as
// callerFromHead(), so that both agree on who a credential names.
CallerLookup ServiceRoutes::lookUpCaller(const HttpRequest& request, Credential credential) {
  if (credential == Credential::session) return lookUpPageSession(page_, request);
  if (!settings_.requireKey) return {Caller::owner(), {}, {}};
  const std::string_view token = bearerToken(request);
  // An owner's key may happen to look like a JWT. The match against the keys keeps such a key from
  // being sent to the verifier.
  if (settings_.verifier != nullptr && oauth::looksLikeJwt(token) &&
      !page_.keys.matches(token)) {
    return lookUpTokenCaller(request, token);
  }
  KeyCaller found = callerOfKey(*settings_.store, page_.keys, token);
  // Braced initialisers run from left to right, so the code is read before the message is moved
  // out.
  if (!found.error.empty()) return {{}, lookupRefusal(found.error.code), std::move(found.error.message)};
  return {std::move(found.caller), {}, {}};
}

}  // namespace service
