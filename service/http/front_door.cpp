// Deciding each request from the route table, and handing it to its route.
#include "service/http/front_door.h"

#include <utility>

#include "service/core/text.h"

namespace service {

namespace {

// True when the path's routes check Host and Origin (any of them does).
bool pathChecksHosts(const RouteTable& table, const RouteMatch& match) {
  // A path matched with an unserved method has a family but no route. One host-checking route in
  // that family is then enough for a foreign Host to get its 403 before the 405.
  if (match.route != nullptr) return match.route->checksHosts;
  for (const auto& route : table.routes()) {
    if (route.family == match.family && route.checksHosts) return true;
  }
  return false;
}

// Compares exact text after mediaTypeOf, so a route's bodyTypes must be written in lower case and
// without parameters: "application/json; charset=utf-8" becomes "application/json" and matches. An
// empty list accepts whatever is sent.
bool bodyTypeAccepted(const Route& route, const HttpRequest& head) {
  if (route.bodyTypes.empty() || !announcesBody(head)) return true;
  const std::string* type = findHeader(head, "Content-Type");
  if (type == nullptr) return false;
  const std::string media = mediaTypeOf(*type);
  for (const auto& accepted : route.bodyTypes) {
    if (media == accepted) return true;
  }
  return false;
}

// True when the request brings a credential of the route's kind (a sign-in brings its key in
// its body).
bool bringsCredential(const Route& route, const HttpRequest& request) {
  // Counting a sign-in as bringing a credential lets the throttle hold back its peer before the
  // handler reads the key.
  if (route.signsIn) return true;
  return route.credential == Credential::bearer    ? findHeader(request, "Authorization") != nullptr
         : route.credential == Credential::session ? findHeader(request, "Cookie") != nullptr
                                                   : false;
}

// Gives the answer it is handed through its family's finish.
class FinishedLaterReply final : public LaterReply {
 public:
  // The finish is kept by reference, so the route family that owns it must outlive the waiting
  // answer.
  FinishedLaterReply(std::shared_ptr<LaterReply> answer, const std::function<Reply(Reply)>& finish)
      : answer_(std::move(answer)), finish_(finish) {}
  void send(Reply reply) override { answer_->send(finish_(std::move(reply))); }
  void sendBuilt(std::function<Reply()> make, Build cost) override {
    // Binds the family's function, not this object, since the closure may run after this object is
    // gone.
    answer_->sendBuilt([make = std::move(make), &finish = finish_] { return finish(make()); }, cost);
  }

 private:
  std::shared_ptr<LaterReply> answer_;
  const std::function<Reply(Reply)>& finish_;
};

}  // namespace

std::string mediaTypeOf(std::string_view contentType) {
  return asciiLower(trimBlanks(contentType.substr(0, contentType.find(';'))));
}

bool announcesBody(const HttpRequest& head) {
  if (findHeader(head, "Transfer-Encoding") != nullptr) return true;
  const std::string* length = findHeader(head, "Content-Length");
  return length != nullptr && trimBlanks(*length) != "0";
}

// The result is a view into the request's own header and is valid only while that header stands
// unchanged.
std::string_view bearerToken(const HttpRequest& request) {
  const std::string* header = findHeader(request, "Authorization");
  if (header == nullptr) return {};
  std::string_view value = trimBlanks(*header);
  constexpr std::string_view kScheme = "bearer";
  // Trimming came first, so a bare "Bearer" has 6 characters and stops at the size test. Past it
  // the rest is non-empty, which front() below needs.
  if (value.size() <= kScheme.size() || asciiLower(value.substr(0, kScheme.size())) != kScheme) return {};
  std::string_view key = value.substr(kScheme.size());
  if (key.front() != ' ' && key.front() != '\t') return {};
  return trimBlanks(key);
}

// What decide found. Without a refusal, match.route is set; if the caller is empty too, handle has
// to ask the store.
struct FrontDoor::Decision {
  RouteMatch match;
  std::optional<Reply> refusal;
  std::optional<Caller> caller;  // known from the head
};

// throttle_ is built from settings_, not from the moved-out parameter, so settings_ must stay
// declared before throttle_.
FrontDoor::FrontDoor(const RouteTable& routes, FrontDoorSettings settings)
    : routes_(routes),
      settings_(std::move(settings)),
      throttle_(std::make_unique<CredentialThrottle>(settings_.throttle, settings_.log)) {}


Reply FrontDoor::refuse(const RouteFamily* family, const HttpRequest& request, Refusal why, std::string allowed,
                        std::string detail, bool bearer) const {
  if (family == nullptr) family = settings_.fallback;
  RefusedRequest refused{why, refusalStatus(why), request.method, request.path, std::move(allowed), std::move(detail)};
  Reply reply = family->refuse(refused);
  const bool challenged =
      why == Refusal::missingCredential || why == Refusal::badCredential || why == Refusal::insufficientScope;
  if (bearer && challenged && settings_.challenge) {
    if (std::string challenge = settings_.challenge(refused); !challenge.empty()) {
      // The family's own header goes first, in whatever letter case, so that the answer does not
      // carry two challenges.
      std::erase_if(reply.headers, [](const auto& header) { return asciiLower(header.first) == "www-authenticate"; });
      reply.headers.emplace_back("WWW-Authenticate", std::move(challenge));
    }
  }
  // The finish comes last so that it sees the challenge too. Callers pass this reply on as it is
  // and must not finish it again.
  return family->finish ? family->finish(std::move(reply)) : reply;
}

// Runs twice for a request that passes the head check: from checkHead, then from handle. The stage
// changes one thing, whether a repeated failure is let by. The first check to fail gives the
// answer, so moving a check changes what a client sees.
FrontDoor::Decision FrontDoor::decide(const HttpRequest& request, Stage stage) const {
  Decision decision;
  decision.match = routes_.match(request.method, request.path);
  const RouteMatch& match = decision.match;
  if (match.family == nullptr) {
    decision.refusal = refuse(nullptr, request, Refusal::notFound);
    return decision;
  }
  if (pathChecksHosts(routes_, match)) {
    if (const std::string which = refusedHostHeader(settings_.hosts, request); !which.empty()) {
      decision.refusal =
          refuse(match.family, request, which == "Host" ? Refusal::hostRefused : Refusal::originRefused);
      return decision;
    }
  }
  if (match.route == nullptr) {
    decision.refusal = refuse(match.family, request, Refusal::methodNotAllowed, match.allowed);
    return decision;
  }
  const Route& route = *match.route;
  // Asked before the credential is looked at, so a valid key from a held-back peer gets 429 too. A
  // request that brings none skips this.
  if ((route.credential != Credential::none || route.signsIn) && bringsCredential(route, request) &&
      !throttle_->admits(request.peer)) {
    decision.refusal = refuse(route.family, request, Refusal::tooManyFailures);
    return decision;
  }
  if (route.credential != Credential::none) {
    // Three results: empty, where the caller stays unset for handle to look up; refused or nobody,
    // dealt with here; a known caller, kept.
    std::optional<CallerLookup> found = settings_.callerFromHead(request, route.credential);
    if (found && (found->refused || !found->caller.known())) {
      // Only a credential that named nobody counts as a failure; a missing one, or a refusal with
      // its own reason, is not slowed.
      const bool failed = !found->refused && bringsCredential(route, request);
      // A peer failing again is answered later, once its body is in: the head check lets it by.
      if (failed && stage == Stage::head && throttle_->inBurst(request.peer)) return decision;
      decision.refusal = refuseCaller(route, request, std::move(*found));
      if (failed) decision.refusal = slowed(request, std::move(*decision.refusal));
      return decision;
    }
    if (found) decision.caller = std::move(found->caller);
  } else {
    // A set but empty caller keeps handle from asking the store.
    decision.caller = Caller{};
  }
  // Checked after the head's verdict on the caller but before the store is asked: a member's text
  // body to a JSON route gets 415 without a lookup.
  if (!bodyTypeAccepted(route, request)) {
    // The type the route reads first is the one to send.
    decision.refusal = refuse(route.family, request, Refusal::unsupportedMediaType, {}, route.bodyTypes.front());
    return decision;
  }
  return decision;
}

Reply FrontDoor::refuseCaller(const Route& route, const HttpRequest& request, CallerLookup found) const {
  const bool bearer = route.credential == Credential::bearer;
  if (found.refused) return refuse(route.family, request, *found.refused, {}, std::move(found.detail), bearer);
  const bool sent = bearer ? findHeader(request, "Authorization") != nullptr : findHeader(request, "Cookie") != nullptr;
  return refuse(route.family, request, sent ? Refusal::badCredential : Refusal::missingCredential, {}, {}, bearer);
}

Reply FrontDoor::slowed(const HttpRequest& request, Reply refusal) const {
  const std::chrono::milliseconds delay = throttle_->failed(request.peer);
  if (delay.count() == 0) return refusal;
  Reply later;
  // The real refusal, already finished, moves into the closure and from there to the throttle, so
  // the closure can be used once. It holds a bare pointer to the throttle, so the door must still
  // exist when it runs.
  later.later = [throttle = throttle_.get(), delay, peer = request.peer,
                 refusal = std::move(refusal)](std::shared_ptr<LaterReply> answer) mutable {
    throttle->answerAfter(delay, peer, std::move(refusal), std::move(answer));
  };
  return later;
}

std::optional<Reply> FrontDoor::checkHead(const HttpRequest& head) const {
  std::optional<Reply> refusal = decide(head, Stage::head).refusal;
  // An answer that is to wait cannot be given from the head: the body is read, and the
  // request refused once it is in.
  if (refusal && refusal->later) return std::nullopt;
  return refusal;
}

bool FrontDoor::writes(const HttpRequest& request) const {
  const RouteMatch match = routes_.match(request.method, request.path);
  if (match.route == nullptr) return false;
  switch (match.route->work) {
    case Work::read:
      return false;
    case Work::write:
      return true;
    case Work::decided:
      // A decided route without a test of its own counts as a write.
      return match.route->writes == nullptr || match.route->writes(request);
  }
  return true;
}

bool FrontDoor::runsOnIoThread(const HttpRequest& request) const {
  const RouteMatch match = routes_.match(request.method, request.path);
  if (match.route == nullptr || !match.route->quick) return false;
  if (match.route->credential != Credential::none) {
    const std::optional<CallerLookup> caller = settings_.callerFromHead(request, match.route->credential);
    // Asking the store may block, which the I/O thread must not do; a refused caller goes through
    // a pool as well.
    if (!caller || caller->refused || !caller->caller.known()) return false;
  }
  return match.route->quick(request);
}

Reply FrontDoor::handle(const HttpRequest& request) const {
  Decision decision = decide(request, Stage::request);
  if (decision.refusal) return std::move(*decision.refusal);
  const Route& route = *decision.match.route;
  RequestContext context{&route, {}, decision.match.tail};
  if (decision.caller) {
    context.caller = std::move(*decision.caller);
  } else {
    CallerLookup found = settings_.lookUpCaller(request, route.credential);
    if (found.refused || !found.caller.known()) {
      const bool failed = !found.refused && bringsCredential(route, request);
      Reply refusal = refuseCaller(route, request, std::move(found));
      return failed ? slowed(request, std::move(refusal)) : refusal;
    }
    context.caller = std::move(found.caller);
  }
  Reply reply = route.handler(context, request);
  // The key of a sign-in is judged by the handler, so its 401 is what tells the throttle of a
  // failed attempt.
  if (route.signsIn && reply.status == 401 && !reply.later) {
    const auto& finish = route.family->finish;
    // Finished before it is delayed, because the throttle hands the reply on without the family's
    // finish.
    return slowed(request, finish ? finish(std::move(reply)) : std::move(reply));
  }
  const auto& finish = route.family->finish;
  if (!finish) return reply;
  if (!reply.later) return finish(std::move(reply));
  // An answer given later is finished when it is given.
  reply.later = [inner = std::move(reply.later), &finish](std::shared_ptr<LaterReply> answer) {
    inner(std::make_shared<FinishedLaterReply>(std::move(answer), finish));
  };
  return reply;
}

Reply FrontDoor::refuseTransport(int status, std::string_view message, std::string_view path) const {
  // No method is known here, so "GET" stands in; the family alone is used, and a path has one even
  // when it serves no GET. The query is cut off first: "/mcp?x=1" is matched as "/mcp".
  const RouteMatch match = routes_.match("GET", path.substr(0, path.find('?')));
  const RouteFamily* family = match.family != nullptr ? match.family : settings_.fallback;
  Reply reply = family->transport(status, message);
  return family->finish ? family->finish(std::move(reply)) : reply;
}

void FrontDoor::configure(HttpServerSettings& settings) const {
  // The callbacks keep a pointer to this door, so it must stay in place and outlive the server
  // that uses these settings.
  settings.headCheck = [this](const HttpRequest& head) { return checkHead(head); };
  settings.isWrite = [this](const HttpRequest& request) { return writes(request); };
  settings.runsOnIoThread = [this](const HttpRequest& request) { return runsOnIoThread(request); };
  settings.refusal = [this](int status, std::string_view message, std::string_view path) {
    return refuseTransport(status, message, path);
  };
}

}  // namespace service
