// Tests of the front door: the order of its checks, the caller handed to a route, the threads.
#include "service/http/front_door.h"

#include <gtest/gtest.h>

namespace service {
namespace {

// Turns a reason into the text that kFamily puts in a refusal's body, so the tests can tell apart
// reasons that share a status, such as hostRefused and originRefused, both 403.
const char* name(Refusal why) {
  switch (why) {
    case Refusal::notFound: return "notFound";
    case Refusal::methodNotAllowed: return "methodNotAllowed";
    case Refusal::hostRefused: return "hostRefused";
    case Refusal::originRefused: return "originRefused";
    case Refusal::missingCredential: return "missingCredential";
    case Refusal::badCredential: return "badCredential";
    case Refusal::crossSiteChange: return "crossSiteChange";
    case Refusal::missingCsrf: return "missingCsrf";
    case Refusal::unsupportedMediaType: return "unsupportedMediaType";
    case Refusal::unavailable: return "unavailable";
    case Refusal::tooManyFailures: return "tooManyFailures";
    case Refusal::lookupFailed: return "lookupFailed";
    case Refusal::insufficientScope: return "insufficientScope";
    case Refusal::notMember: return "notMember";
  }
  return "?";
}

// Refusals name their reason (and what they carry) in the body.
const RouteFamily kFamily{
    "test",
    [](const RefusedRequest& r) { return Reply{r.status, std::string(name(r.why)) + ":" + r.allowed + r.detail, {}}; },
    [](int status, std::string_view message) { return Reply{status, "transport:" + std::string(message), {}}; },
    [](Reply reply) {
      // Added last, so headers.back() tells a test that the finish has run.
      reply.headers.emplace_back("X-Finished", "yes");
      return reply;
    }};

class FrontDoorTest : public ::testing::Test {
 protected:
  // The door keeps a reference to table, so it sees the routes added in this body. settings() runs
  // before lookUps is initialised, which works because its lambdas just keep this and touch the
  // counter when called.
  FrontDoorTest() : door(table, settings()) {
    add("read", {"GET"}, "/memories", Work::read, {});
    // Shares "/memories" with the route above: a PUT there finds a family but no route, and the
    // allowed methods read "GET, POST".
    add("write", {"POST"}, "/memories", Work::write, {"application/json"});
    // The closing slash makes it a prefix: "/memories/7" comes here with "7" as its tail.
    add("one", {"GET"}, "/memories/", Work::read, {});
    Route decided = make("decided", {"POST"}, "/mcp", Work::decided, {"application/json"});
    decided.writes = [](const HttpRequest& r) { return r.body.find("write") != std::string::npos; };
    // Under 10 bytes counts as quick: "short" has 5, "much longer than ten" has 20.
    decided.quick = [](const HttpRequest& r) { return r.body.size() < 10; };
    table.add(std::move(decided));
    Route open = make("open", {"GET"}, "/", Work::read, {});
    // With no credential and no host check, "/" answers 200 to a foreign Host and runs for a
    // caller without a name.
    open.credential = Credential::none;
    open.checksHosts = false;
    table.add(std::move(open));
  }

  FrontDoorSettings settings() {
    FrontDoorSettings s;
    s.hosts = {"127.0.0.1", {"memories.example"}};
    s.fallback = &kFamily;
    // Gives the door the four outcomes of a head lookup: a caller, a refusal with its own reason,
    // nothing (ask the store), and nobody for a missing or wrong key.
    s.callerFromHead = [](const HttpRequest& head, Credential) -> std::optional<CallerLookup> {
      const std::string_view key = bearerToken(head);
      if (key == "owner-key") return CallerLookup{Caller::owner(), {}, {}};
      if (key == "forged") return CallerLookup{{}, Refusal::missingCsrf, {}};
      if (key.starts_with("member-")) return std::nullopt;
      return CallerLookup{};
    };
    // Counts its calls so that a test can prove the store was left alone. "member-gone" matches no
    // key here and comes back as nobody, which is how a removed member looks.
    s.lookUpCaller = [this](const HttpRequest& request, Credential) -> CallerLookup {
      ++lookUps;
      const std::string_view key = bearerToken(request);
      if (key == "member-down") return {{}, Refusal::unavailable, "database unavailable: gone"};
      if (key == "member-ada") return {Caller::member("ada"), {}, {}};
      return {};
    };
    return s;
  }

  // credential and checksHosts stay at Route's defaults; the expected answers need these to be
  // bearer and true.
  Route make(std::string name, std::vector<std::string> methods, std::string path, Work work,
             std::vector<std::string> types) {
    Route r;
    r.name = name;
    r.methods = std::move(methods);
    r.path = std::move(path);
    r.family = &kFamily;
    r.work = work;
    r.bodyTypes = std::move(types);
    // The handler keeps its own copy of the name. Its body tells which route ran, for whom and
    // with what tail: "one for ada of 7".
    r.handler = [name](const RequestContext& context, const HttpRequest&) {
      return Reply{200, name + " for " + context.caller.name + (context.tail.empty() ? "" : " of ") +
                            std::string(context.tail),
                   {}};
    };
    return r;
  }
  void add(std::string name, std::vector<std::string> methods, std::string path, Work work,
           std::vector<std::string> types) {
    table.add(make(std::move(name), std::move(methods), std::move(path), work, std::move(types)));
  }

  static HttpRequest request(std::string method, std::string path, std::vector<std::pair<std::string, std::string>> headers,
                             std::string body = "") {
    HttpRequest r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.target = r.path;
    r.headers = std::move(headers);
    // The door judges a body by its headers, so an empty one must announce nothing; the case of a
    // POST accepted without a type depends on it.
    if (!body.empty()) r.headers.emplace_back("Content-Length", std::to_string(body.size()));
    r.body = std::move(body);
    return r;
  }

  RouteTable table;
  FrontDoor door;
  int lookUps = 0;
};

using Headers = std::vector<std::pair<std::string, std::string>>;
const std::pair<std::string, std::string> kHost{"Host", "127.0.0.1:8787"};
const std::pair<std::string, std::string> kOwner{"Authorization", "Bearer owner-key"};
// The parameter makes a passing JSON case prove too that mediaTypeOf drops it.
const std::pair<std::string, std::string> kJson{"Content-Type", "application/json; charset=utf-8"};

// Several cases break two rules at once, and the answer shows which check comes first: a PUT to
// "/memories" without a key gets 405, not 401.
TEST_F(FrontDoorTest, DecidesEachRequestInOrder) {
  static const struct {
    const char* what;
    const char* method;
    const char* path;
    Headers headers;
    const char* body;
    int status;
    const char* answer;
  } kCases[] = {
      {"unknown path, before anything", "GET", "/nothing", {{"Host", "evil.example"}}, "", 404, "notFound:"},
      {"a foreign Host, before the method", "PUT", "/memories", {{"Host", "evil.example"}}, "", 403, "hostRefused:"},
      {"a foreign Origin", "GET", "/memories", {kHost, kOwner, {"Origin", "http://evil.example"}}, "", 403,
       "originRefused:"},
      {"an allowed name", "GET", "/memories", {{"Host", "memories.example"}, kOwner}, "", 200, "read for owner"},
      {"a method not served, before the key", "PUT", "/memories", {kHost}, "", 405, "methodNotAllowed:GET, POST"},
      {"no key", "GET", "/memories", {kHost}, "", 401, "missingCredential:"},
      {"a wrong key", "GET", "/memories", {kHost, {"Authorization", "Bearer nope"}}, "", 401, "badCredential:"},
      {"another scheme", "GET", "/memories", {kHost, {"Authorization", "Basic b3duZXIta2V5"}}, "", 401,
       "badCredential:"},
      {"refused from the head, before the body's type", "POST", "/memories",
       {kHost, {"Authorization", "Bearer forged"}, {"Content-Type", "text/plain"}}, "{}", 403, "missingCsrf:"},
      {"a member asked of the store", "GET", "/memories/7", {kHost, {"Authorization", "Bearer member-ada"}}, "", 200,
       "one for ada of 7"},
      {"a removed member", "GET", "/memories", {kHost, {"Authorization", "Bearer member-gone"}}, "", 401,
       "badCredential:"},
      {"the store unreachable", "GET", "/memories", {kHost, {"Authorization", "Bearer member-down"}}, "", 503,
       "unavailable:database unavailable: gone"},
      {"a text body to a JSON route", "POST", "/memories", {kHost, kOwner, {"Content-Type", "text/plain"}}, "{}", 415,
       "unsupportedMediaType:application/json"},
      {"a body without a type", "POST", "/memories", {kHost, kOwner}, "{}", 415,
       "unsupportedMediaType:application/json"},
      {"a JSON body", "POST", "/memories", {kHost, kOwner, kJson}, "{}", 200, "write for owner"},
      {"no body: no type asked", "POST", "/memories", {kHost, kOwner}, "", 200, "write for owner"},
      {"a route for anyone", "GET", "/", {{"Host", "evil.example"}}, "", 200, "open for "},
  };
  int peer = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    HttpRequest r = request(c.method, c.path, c.headers, c.body);
    r.peer = "10.0.0." + std::to_string(++peer) + ":5000";  // each its first failure
    const Reply reply = door.handle(r);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.answer);
    ASSERT_FALSE(reply.headers.empty());
    EXPECT_EQ(reply.headers.back().first, "X-Finished") << "every answer of the family is finished";
    // The head check refuses the same, without the store; what only the store can tell waits.
    r.peer = "10.0.1." + std::to_string(peer) + ":5000";
    // The address was changed for this call because handle may have noted a failure for the first
    // one: the head check would let a repeated failure by and return nothing.
    const std::optional<Reply> head = door.checkHead(r);
    // A 200 has nothing to refuse; for the other two callerFromHead returns nothing, so the head
    // check has no verdict to give.
    if (c.status == 200 || std::string(c.answer).starts_with("unavailable") || std::string(c.what) == "a removed member") {
      EXPECT_FALSE(head.has_value());
    } else {
      ASSERT_TRUE(head.has_value());
      EXPECT_EQ(head->body, c.answer);
    }
  }
}

// Stands in for the connection that waits for an answer. `given` tells a delivered answer from the
// default Reply.
struct Taker : LaterReply {
  Reply taken;
  bool given = false;
  void send(Reply reply) override {
    taken = std::move(reply);
    given = true;
  }
};

// The steps share one throttle and build on each other: the first failure makes the next ones
// wait, and the waiting ones bring the 429. Their order matters.
TEST_F(FrontDoorTest, AGuessingPeerIsSlowedAndAKeyedCallerIsNot) {
  const auto from = [](HttpRequest r, const char* peer) {
    r.peer = peer;
    return r;
  };
  const HttpRequest wrong = request("GET", "/memories", {kHost, {"Authorization", "Bearer nope"}});
  const HttpRequest right = request("GET", "/memories", {kHost, kOwner});
  // The first failure is answered at once, from the head.
  ASSERT_TRUE(door.checkHead(from(wrong, "10.0.9.1:1")));
  // The next ones pass the head check and are answered later, by the throttle.
  EXPECT_FALSE(door.checkHead(from(wrong, "10.0.9.1:2")));
  std::vector<std::shared_ptr<Taker>> waiting;
  // Sixteen answers fill the bound for one peer; its next request is the one refused with 429.
  for (int i = 0; i < 16; ++i) {
    const Reply later = door.handle(from(wrong, "10.0.9.1:3"));
    // Stops here if the answer came at once, since calling an empty function would throw.
    ASSERT_TRUE(later.later) << i;
    waiting.push_back(std::make_shared<Taker>());
    later.later(waiting.back());
  }
  // The owner's key from the same address is answered at once, while the guesses wait.
  const Reply owner = door.handle(from(right, "10.0.9.2:4"));
  EXPECT_EQ(owner.status, 200);
  // Past its bound of waiting answers, a peer is not even checked.
  const Reply refused = door.handle(from(wrong, "10.0.9.1:5"));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "tooManyFailures:");
  // The throttle is asked before the key is read, so the right key makes no difference here.
  EXPECT_EQ(door.handle(from(right, "10.0.9.1:6")).status, 429) << "nor is a key from it, until its guesses are answered";
  // Gives the sixteen answers now, so that the test need not wait out their delays, and frees the
  // peer for the last check.
  door.flushDelayedAnswers();
  for (const auto& taker : waiting) {
    ASSERT_TRUE(taker->given);
    EXPECT_EQ(taker->taken.status, 401);
    EXPECT_EQ(taker->taken.headers.back().first, "X-Finished");
  }
  EXPECT_EQ(door.handle(from(right, "10.0.9.1:7")).status, 200);
}

TEST_F(FrontDoorTest, TheStoreIsAskedOnlyForWhatTheHeadCannotTell) {
  door.handle(request("GET", "/memories", {kHost, kOwner}));
  // callerFromHead finds nobody, which is already a verdict, so no lookup follows.
  door.handle(request("GET", "/memories", {kHost, {"Authorization", "Bearer nope"}}));
  EXPECT_EQ(lookUps, 0);
  door.handle(request("GET", "/memories", {kHost, {"Authorization", "Bearer member-ada"}}));
  door.handle(request("GET", "/memories", {kHost, {"Authorization", "Bearer member-ada"}}));
  // Two requests, two lookups: a remembered caller would leave this at 1.
  EXPECT_EQ(lookUps, 2) << "asked again on every request";
}

TEST_F(FrontDoorTest, PicksTheThreadFromTheRoute) {
  EXPECT_FALSE(door.writes(request("GET", "/memories", {kHost, kOwner})));
  EXPECT_TRUE(door.writes(request("POST", "/memories", {kHost, kOwner})));
  EXPECT_FALSE(door.writes(request("POST", "/mcp", {kHost, kOwner}, "read")));
  EXPECT_TRUE(door.writes(request("POST", "/mcp", {kHost, kOwner}, "write")));
  EXPECT_FALSE(door.writes(request("GET", "/nothing", {kHost})));
  // On the I/O thread only when the route says so and the caller is known from the head.
  EXPECT_TRUE(door.runsOnIoThread(request("POST", "/mcp", {kHost, kOwner}, "short")));
  EXPECT_FALSE(door.runsOnIoThread(request("POST", "/mcp", {kHost, kOwner}, "much longer than ten")));
  // One byte would be quick enough; the member's key, which needs the store, is what keeps it off
  // the I/O thread.
  EXPECT_FALSE(door.runsOnIoThread(request("POST", "/mcp", {kHost, {"Authorization", "Bearer member-ada"}}, "x")));
  // This route has no quick test, so a caller known from the head is not enough.
  EXPECT_FALSE(door.runsOnIoThread(request("GET", "/memories", {kHost, kOwner})));
}

TEST_F(FrontDoorTest, AnAnswerGivenLaterIsFinishedToo) {
  // Added after the door was built, which the door's reference to table allows as long as no
  // request is being served.
  table.add([this] {
    Route later = make("later", {"GET"}, "/later", Work::read, {});
    later.handler = [](const RequestContext&, const HttpRequest&) {
      Reply reply;
      // Answers inside the call, so the taker is filled when later returns and no other thread is
      // involved.
      reply.later = [](std::shared_ptr<LaterReply> answer) { answer->send(Reply{201, "done", {}}); };
      return reply;
    };
    return later;
  }());
  const Reply reply = door.handle(request("GET", "/later", {kHost, kOwner}));
  ASSERT_TRUE(reply.later);
  auto taker = std::make_shared<Taker>();
  reply.later(taker);
  EXPECT_EQ(taker->taken.status, 201);
  // The handler's reply has no headers, so one found here comes from the finish, applied by
  // FinishedLaterReply.
  ASSERT_FALSE(taker->taken.headers.empty());
  EXPECT_EQ(taker->taken.headers.back().first, "X-Finished");
}

TEST(FrontDoorParts, ReadTheHeadersTheyNeed) {
  HttpRequest r;
  // Lower-case name and scheme, with a tab among the blanks: none of these may keep the key from
  // being found.
  r.headers = {{"authorization", "  bearer \t k3y  "}};
  EXPECT_EQ(bearerToken(r), "k3y");
  // Without a blank after it, the scheme is just the start of a longer word, so no key is read.
  r.headers = {{"Authorization", "Bearerk3y"}};
  EXPECT_EQ(bearerToken(r), "");
  r.headers = {{"Authorization", "Bearer"}};
  EXPECT_EQ(bearerToken(r), "");
  EXPECT_EQ(mediaTypeOf(" Application/JSON ; charset=utf-8"), "application/json");
  r.headers = {{"Content-Length", "0"}};
  EXPECT_FALSE(announcesBody(r));
  r.headers = {{"Transfer-Encoding", "chunked"}};
  EXPECT_TRUE(announcesBody(r));
}

}  // namespace
}  // namespace service
