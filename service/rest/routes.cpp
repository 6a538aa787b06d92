// The REST routes and how REST words a refusal.
#include "service/rest/routes.h"

#include "service/rest/memory_handlers.h"
#include "service/rest/mirror_handlers.h"

namespace service {

namespace {

Reply unauthorized(std::string_view message) {
  Reply reply = errorReply(401, message);
  reply.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"tolv-memory-service\"");
  return reply;
}

Reply refuseRest(const RefusedRequest& refused) {
  switch (refused.why) {
    case Refusal::notFound:
      return notFoundReply(refused.method, refused.path);
    case Refusal::methodNotAllowed:
      return methodNotAllowedReply(refused.method, refused.allowed);
    case Refusal::hostRefused:
      return errorReply(403, "the Host header names a host this service does not serve");
    case Refusal::originRefused:
      return errorReply(403, "requests from this Origin are not accepted");
    case Refusal::missingCredential:
      return unauthorized("missing API key: send the header \"Authorization: Bearer KEY\"");
    case Refusal::badCredential:
      return unauthorized("invalid API key");
    case Refusal::crossSiteChange:
    case Refusal::missingCsrf:
      return errorReply(403, "this change is not accepted from here");
    case Refusal::unsupportedMediaType:
      return errorReply(415, "send the body with the header \"Content-Type: " + refused.detail + "\"");
    case Refusal::unavailable: {
      Reply reply = errorReply(503, refused.detail);
      reply.headers.emplace_back("Retry-After", "1");
      return reply;
    }
    case Refusal::lookupFailed:
      return errorReply(500, refused.detail);
    case Refusal::tooManyFailures: {
      Reply reply = errorReply(429, kTooManyFailures);
      reply.headers.emplace_back("Retry-After", "10");
      return reply;
    }
    case Refusal::insufficientScope:
      return errorReply(403, "the token lacks the scope " + refused.detail + " this request needs");
    case Refusal::notMember:
      return errorReply(403, "the token names no member of this service; an admin adds members (members add NAME)");
  }
  return errorReply(refused.status, "refused");
}

// A handler of one memory, with the memory's id from the path.
using OneMemoryHandler = Reply (*)(const ServiceContext&, const Caller&, std::string_view);
// A handler of the query alone.
using QueryHandler = Reply (*)(const ServiceContext&, const Caller&, const QueryParams&);

}  // namespace

Refusal lookupRefusal(StoreCode code) {
  return code == StoreCode::unavailable ? Refusal::unavailable : Refusal::lookupFailed;
}

const RouteFamily& restFamily() {
  static const RouteFamily family{
      "rest", refuseRest, [](int status, std::string_view message) { return errorReply(status, message); }, nullptr};
  return family;
}

void addRestRoutes(RouteTable& table, const RestRoutes& routes) {
  const ServiceContext* service = routes.service;
  const std::string& base = routes.base;
  const std::string prefix = routes.family->name + ".";
  const auto add = [&](std::string name, std::string summary, std::vector<std::string> methods, std::string path,
                       Work work, std::vector<std::string> bodyTypes, RouteHandler handler) {
    Route route;
    route.name = prefix + std::move(name);
    route.summary = std::move(summary);
    route.methods = std::move(methods);
    route.path = base + path;
    route.family = routes.family;
    route.credential = routes.credential;
    route.bodyTypes = std::move(bodyTypes);
    route.work = work;
    route.handler = std::move(handler);
    table.add(std::move(route));
  };
  const std::vector<std::string> json{std::string(kJsonType)};
  const auto byQuery = [service](QueryHandler handler) {
    return [service, handler](const RequestContext& context, const HttpRequest& request) {
      return handler(*service, context.caller, request.query);
    };
  };
  const auto byId = [service](OneMemoryHandler handler) {
    return [service, handler](const RequestContext& context, const HttpRequest&) {
      return handler(*service, context.caller, context.tail);
    };
  };

  {
    Route remember;
    remember.name = prefix + "remember";
    remember.summary = "store one memory (tool \"tolv_remember\"): what tolv-seed sends";
    remember.methods = {"POST"};
    remember.path = base + "/tools/call";
    remember.family = routes.family;
    remember.credential = routes.credential;
    remember.bodyTypes = json;
    remember.work = Work::write;
    remember.handler = [service](const RequestContext& context, const HttpRequest& request) {
      // Alone on the I/O thread, the commit may run there while the writer is idle.
      return handleToolsCall(*service, context.caller, request.body,
                             request.alone ? WriteOn::hereIfIdle : WriteOn::writer);
    };
    if (routes.quickRemember) {
      // Parsing a body of this size takes tens of microseconds; larger ones go to a worker.
      constexpr std::size_t kQuickBodyBytes = 64 * 1024;
      remember.quick = [service](const HttpRequest& request) {
        return request.body.size() <= kQuickBodyBytes && storeQueuesWrites(*service->store);
      };
    }
    table.add(std::move(remember));
  }
  add("list", "list memories newest first, or search with q=WORDS", {"GET"}, "/memories", Work::read, {},
      byQuery(handleListMemories));
  add("memory", "one memory", {"GET"}, "/memories/", Work::read, {}, byId(handleGetMemory));
  add("change", "change one memory in place", {"PATCH"}, "/memories/", Work::write, json,
      [service](const RequestContext& context, const HttpRequest& request) {
        return handleChangeMemory(*service, context.caller, context.tail, request.body);
      });
  add("forget", "forget one memory", {"DELETE"}, "/memories/", Work::write, {}, byId(handleForgetMemory));
  add("stats", "counts per project, type, tag and week", {"GET"}, "/stats", Work::read, {}, byQuery(handleCounts));
  add("headings", "memories whose headings repeat", {"GET"}, "/stats/headings", Work::read, {},
      byQuery(handleRepeatedHeadings));
  add("similar", "memories whose texts are nearly the same", {"GET"}, "/stats/similar", Work::read, {},
      byQuery(handleSimilarMemories));
  add("keep", "a group of repeated or similar memories kept as it is", {"POST"}, "/tidy/keep", Work::write, json,
      [service](const RequestContext& context, const HttpRequest& request) {
        return handleKeepGroup(*service, context.caller, request.body);
      });
  add("export", "every memory as JSON Lines or Markdown", {"GET"}, "/export", Work::read, {}, byQuery(handleExport));
  add("import", "a JSON Lines export", {"POST"}, "/import", Work::write,
      {"application/x-ndjson", "application/jsonl", std::string(kJsonType)},
      [service](const RequestContext& context, const HttpRequest& request) {
        return handleImport(*service, context.caller, request.body);
      });
  add("mirror", "files and their sections: each file's memories brought in step", {"POST"}, "/mirror", Work::write,
      json, [service](const RequestContext& context, const HttpRequest& request) {
        return handleMirror(*service, context.caller, request.body);
      });
  add("me", "who calls, and the scope they remember with", {"GET"}, "/me", Work::read, {}, byQuery(handleWhoAmI));
  add("change-me", "a member's default scope for new memories", {"PATCH"}, "/me", Work::write, json,
      [service](const RequestContext& context, const HttpRequest& request) {
        return handleChangeMe(*service, context.caller, request.body);
      });
  add("revisions", "the texts a memory held before", {"GET"}, "/memories/{id}/revisions", Work::read, {},
      byId(handleRevisions));
  add("restore", "a retired memory live again", {"POST"}, "/memories/{id}/restore", Work::write, {},
      byId(handleRestore));
}

}  // namespace service
