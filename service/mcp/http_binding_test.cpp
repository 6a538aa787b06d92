// Tests of the Streamable HTTP binding on request values: rebinding checks, the key, media
// types, sessions and the protocol version header.
#include "service/mcp/http_binding.h"

#include "service/http/front_door.h"
#include "service/store/callers.h"

#include "service/core/text.h"
#include "service/mcp/resources.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/run_binary.h"

namespace service {
namespace {

using json = nlohmann::json;

// The two raw literals join into one JSON text.
// MalformedBodiesAndBatchesFollowTheNegotiatedRevision searches it for "2025-11-25" and swaps
// those ten characters for an older revision, so the date has to stay here in this form.
constexpr const char* kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
    R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
// Id 2 is spelled out in the bodies the tests expect, so changing it here means changing those
// comparisons too.
constexpr const char* kPing = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
// It has no id and is therefore a notification: the expected answer is 202 with an empty body, not
// a JSON-RPC result.
constexpr const char* kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// Serves /mcp without a socket: requests are built as values, passed through a front door and
// checked as Reply values. googletest makes a new fixture object for each test, so sessions,
// memories and changed settings do not carry over from one test to the next.
struct McpHttpTest : ::testing::Test {
  void SetUp() override {
    ASSERT_EQ(openStore(store, ":memory:", OpenMode::readWrite), "");
    // The context keeps the address of the fixture's store, not a store of its own. A test may
    // therefore close the store and open it on another database, and the routes go on using it.
    context.protocol = McpContext{&store, 2000};
    addMcpRoutes(table, context);
  }

  // The answer to `request` through the front door, as the service serves /mcp: the key
  // "secret" names the owner.
  Reply send(const HttpRequest& request) {
    // Settings and door are built anew for each request, so a test's change to hosts or requireKey
    // takes effect with its next send. It also lets several threads call send at once, as they
    // share no door.
    FrontDoorSettings settings;
    settings.hosts = hosts;
    settings.fallback = &mcpFamily();
    // Decides from the request's head alone, without the store. An empty result is not yet a
    // refusal: a key other than "secret" goes on to lookUpCaller, which is how
    // StoreFailuresShowByTheirCode reaches the closed store.
    settings.callerFromHead = [this](const HttpRequest& head, Credential) -> std::optional<CallerLookup> {
      // Without a required key whoever asks is the owner, and the Authorization header is not
      // looked at.
      if (!requireKey) return CallerLookup{Caller::owner(), {}, {}};
      const std::optional<Caller> caller = callerOfKeyAtOnce("secret", bearerToken(head));
      if (!caller) return std::nullopt;
      return CallerLookup{*caller, {}, {}};
    };
    settings.lookUpCaller = [this](const HttpRequest& asked, Credential) -> CallerLookup {
      KeyCaller found = callerOfKey(store, "secret", bearerToken(asked));
      // A failed lookup must not look like a wrong key. Only StoreCode::unavailable becomes
      // Refusal::unavailable; another code, such as that of a closed store, becomes lookupFailed,
      // which the client sees as a 500 without Retry-After.
      if (!found.error.empty()) {
        return {{}, found.error.code == StoreCode::unavailable ? Refusal::unavailable : Refusal::lookupFailed,
                found.error.message};
      }
      return {found.caller, {}, {}};
    };
    const FrontDoor door(table, std::move(settings));
    return door.handle(request);
  }

  // A POST as a well-behaved client sends it, with the key and, when given, the session.
  HttpRequest post(const std::string& body, const std::string& session = "") {
    HttpRequest request;
    request.method = "POST";
    request.target = request.path = "/mcp";
    request.body = body;
    // No MCP-Protocol-Version, Mcp-Method or Mcp-Name is sent, so a request is handled by the
    // session rules unless a test adds those headers or names a revision in _meta. Content-Length
    // is taken from the body given here and does not follow a later change to it.
    request.headers = {{"Host", "127.0.0.1:8787"},
                       {"Content-Type", "application/json"},
                       {"Accept", "application/json, text/event-stream"},
                       {"Authorization", "Bearer secret"},
                       {"Content-Length", std::to_string(body.size())}};
    if (!session.empty()) request.headers.emplace_back("Mcp-Session-Id", session);
    return request;
  }

  // Replaces a header, or removes it when the value is empty. Names are compared exactly, so
  // "Mcp-Name" leaves a line spelled "MCP-NAME" in place. To send a header twice, append to
  // request.headers directly, since this drops the earlier line of the same spelling.
  static void setHeader(HttpRequest& request, const std::string& name, const std::string& value) {
    // The iterator moves on only when nothing was erased: erase already returns the element after
    // the removed one, and a further step would skip it.
    for (auto it = request.headers.begin(); it != request.headers.end();) {
      it = it->first == name ? request.headers.erase(it) : it + 1;
    }
    if (!value.empty()) request.headers.emplace_back(name, value);
  }

  // Gives the first header of exactly this spelling. A missing header and an empty one both read
  // as "", so comparing with "" checks that no value was sent.
  static std::string header(const Reply& reply, const std::string& name) {
    for (const auto& [n, v] : reply.headers) {
      if (n == name) return v;
    }
    return {};
  }

  // The reply `reply` stands for: itself, or the one it gives later (waited for).
  static Reply given(Reply reply) {
    // Reads and refusals are complete already and pass through unchanged, so callers can wrap a
    // reply without knowing whether the call was a write.
    if (!reply.later) return reply;
    // Turns the callback into something the test can wait for. A promise takes one value, so a
    // second send on the same taker would throw instead of passing unnoticed.
    struct Taker : LaterReply {
      std::promise<Reply> promise;
      void send(Reply sent) override { promise.set_value(std::move(sent)); }
    };
    // Shared ownership keeps the taker alive for whoever answers, which may be another thread. The
    // future is taken before the hand-over, so the answer may arrive at any time, even while later
    // is still running.
    auto taker = std::make_shared<Taker>();
    std::future<Reply> future = taker->promise.get_future();
    reply.later(taker);
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return future.get();
  }

  // Opens a session and returns its id.
  std::string open() {
    // The checks here are EXPECT, not ASSERT, because a fatal googletest assertion returns without
    // a value and cannot stand in a function that returns a string.
    const Reply reply = send(post(kInitialize));
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.contentType, "application/json");
    EXPECT_EQ(json::parse(reply.body)["result"]["protocolVersion"], "2025-11-25");
    const std::string id = header(reply, "Mcp-Session-Id");
    EXPECT_EQ(id.size(), 32u);
    // Completes the handshake as a client would. This is also a use of the session, so a session
    // just opened counts as the most recently used.
    EXPECT_EQ(send(post(kInitialized, id)).status, 202);
    return id;
  }

  // Members are destroyed in reverse order: the table goes before the context its routes refer to,
  // and the context before the store it points to. Keep this order when adding members.
  Store store;
  McpHttpContext context;
  RouteTable table;
  // First the address listened on, then further names to allow. With this value the loopback names
  // localhost and ::1 are accepted as well, as RefusesRebindingHostsAndOrigins shows.
  AllowedHosts hosts{"127.0.0.1", {}};
  bool requireKey = true;
};

TEST_F(McpHttpTest, ASessionFromInitializeToDelete) {
  const std::string id = open();
  const Reply pong = send(post(kPing, id));
  EXPECT_EQ(pong.status, 200);
  // Compares parsed values, so the order of the members does not matter here;
  // AnswersAsOneEventWhenOnlyAStreamIsAccepted compares the exact text instead.
  EXPECT_EQ(json::parse(pong.body), (json{{"jsonrpc", "2.0"}, {"id", 2}, {"result", json::object()}}));

  const Reply notified = send(post(kInitialized, id));
  EXPECT_EQ(notified.status, 202);
  EXPECT_EQ(notified.body, "");
  EXPECT_EQ(notified.contentType, "");
  // A client's response, with a result and no method, asks for nothing and is accepted like a
  // notification.
  EXPECT_EQ(send(post(R"({"jsonrpc":"2.0","id":9,"result":{}})", id)).status, 202);

  HttpRequest end = post("", id);
  end.method = "DELETE";
  EXPECT_EQ(send(end).status, 200);
  EXPECT_EQ(send(post(kPing, id)).status, 404);
  // Ending a session twice is not a silent success: after the first DELETE the id is unknown, so
  // the second gets the same 404 as any other use of it.
  EXPECT_EQ(send(end).status, 404);
  EXPECT_EQ(context.sessions.size(), 0u);
}

TEST_F(McpHttpTest, SessionsAreRequiredAndDistinct) {
  // No session id is a 400, while an id that is well formed but unknown is a 404. The difference
  // tells a client whether it forgot the header or has to initialize again.
  const Reply without = send(post(kPing));
  EXPECT_EQ(without.status, 400);
  EXPECT_EQ(json::parse(without.body)["error"]["code"], -32000);
  EXPECT_EQ(send(post(kPing, "00000000000000000000000000000000")).status, 404);
  HttpRequest end = post("");
  end.method = "DELETE";
  EXPECT_EQ(send(end).status, 400);

  std::set<std::string> ids;
  // The set drops duplicates, so a size of 20 after 20 handshakes shows that no id was given out
  // twice.
  for (int i = 0; i < 20; ++i) ids.insert(open());
  EXPECT_EQ(ids.size(), 20u);
  for (const auto& id : ids) EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);

  // A failed initialize opens nothing.
  const Reply bad = send(post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"));
  // The transport did its part, so the status is 200 and the failure is in the JSON-RPC body. A
  // client must not take the status alone as proof of a session.
  EXPECT_EQ(bad.status, 200);
  EXPECT_EQ(json::parse(bad.body)["error"]["code"], -32602);
  EXPECT_EQ(header(bad, "Mcp-Session-Id"), "");
}

TEST_F(McpHttpTest, TheSessionTableIsBoundedDroppingTheLeastRecentlyUsed) {
  // With room for three, the order of use is first, second, third. The ping of first makes it
  // second, third, first, so opening fourth drops second, although first is the oldest.
  context.sessions.setMaxSessions(3);
  const std::string first = open();
  const std::string second = open();
  const std::string third = open();
  EXPECT_EQ(send(post(kPing, first)).status, 200);  // first is now the most recent
  const std::string fourth = open();
  EXPECT_EQ(context.sessions.size(), 3u);
  EXPECT_EQ(send(post(kPing, second)).status, 404);
  for (const auto& id : {first, third, fourth}) EXPECT_EQ(send(post(kPing, id)).status, 200);
}

TEST_F(McpHttpTest, RefusesRebindingHostsAndOrigins) {
  // Names are compared whole, not by prefix or suffix: 127.0.0.1.evil.example.com and
  // localhost.evil.example.com fail although they start with an accepted name. An absent Host
  // passes, but the Origin "null" is a value like others and is refused.
  static const struct {
    const char* host;    // "" leaves the header out
    const char* origin;  // "" leaves the header out
    int status;
  } kCases[] = {
      {"127.0.0.1:8787", "", 200},
      {"localhost:8787", "http://localhost:8787", 200},
      {"LOCALHOST", "", 200},
      {"[::1]:8787", "http://[::1]:8787", 200},
      {"127.0.0.1", "https://127.0.0.1", 200},
      {"", "", 200},
      {"evil.example.com", "", 403},
      {"evil.example.com:8787", "http://evil.example.com:8787", 403},
      {"127.0.0.1:8787", "http://evil.example.com", 403},
      {"127.0.0.1:8787", "null", 403},
      {"127.0.0.1:8787", "http://127.0.0.1.evil.example.com", 403},
      {"localhost.evil.example.com", "", 403},
      {"127.0.0.2", "", 403},
      {"127.0.0.1:x", "", 403},
      {"127.0.0.1@evil.example.com", "", 403},
      {"[::1", "", 403},
      {"notes.lan", "", 403},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.host) + " / " + c.origin);
    // An initialize is sent because it would leave a trace if let through: the 403 rows also check
    // that no session id came back.
    HttpRequest request = post(kInitialize);
    setHeader(request, "Host", c.host);
    setHeader(request, "Origin", c.origin);
    const Reply reply = send(request);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 403) {
      EXPECT_EQ(json::parse(reply.body)["error"]["code"], -32000);
      EXPECT_EQ(header(reply, "Mcp-Session-Id"), "");
    }
  }
  // Before the key: a rebinding page learns nothing, not even whether its key was right.
  HttpRequest keyless = post(kInitialize);
  setHeader(keyless, "Host", "evil.example.com");
  setHeader(keyless, "Authorization", "");
  EXPECT_EQ(send(keyless).status, 403);
}

TEST_F(McpHttpTest, AllowedAndListeningHostsAreAccepted) {
  // Letter case and port play no part in the match: "Box.Example:9000" in the list admits
  // "box.example", and "notes.lan" admits "NOTES.lan:8787". Each host is sent as the Origin too,
  // so both checks have to accept it.
  hosts = {"192.168.1.20", {"notes.lan", "Box.Example:9000"}};
  for (const char* host : {"notes.lan", "NOTES.lan:8787", "box.example", "192.168.1.20:8787"}) {
    SCOPED_TRACE(host);
    HttpRequest request = post(kInitialize);
    setHeader(request, "Host", host);
    setHeader(request, "Origin", std::string("http://") + host);
    EXPECT_EQ(send(request).status, 200);
  }
}

TEST_F(McpHttpTest, RequiresTheKeyUnlessServedWithout) {
  // The scheme may be in any case and be followed by more than one space, as in "bearer  secret",
  // but it has to be Bearer.
  static const struct {
    const char* authorization;  // "" leaves the header out
    int status;
  } kCases[] = {
      {"", 401}, {"Bearer wrong", 401}, {"Basic c2VjcmV0", 401}, {"Bearer secret", 200}, {"bearer  secret", 200},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.authorization);
    HttpRequest request = post(kInitialize);
    setHeader(request, "Authorization", c.authorization);
    const Reply reply = send(request);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 401) {
      // Searching backwards from position 0 can match only at the start, so this tests for a
      // prefix and leaves the rest of the challenge open.
      EXPECT_EQ(header(reply, "WWW-Authenticate").rfind("Bearer realm=", 0), 0u);
    }
  }
  requireKey = false;
  HttpRequest request = post(kInitialize);
  setHeader(request, "Authorization", "");
  EXPECT_EQ(send(request).status, 200);
}

TEST_F(McpHttpTest, ChecksMethodMediaTypesAndVersionHeader) {
  const std::string id = open();
  // Each row changes the method and one header of a valid ping in the same session. The version
  // header has to name a revision that is spoken, not the one negotiated: 2025-03-26 passes
  // although the session was opened with 2025-11-25. A q=0 counts as a refusal of that type, so
  // JSON;q=0 beside text/html leaves nothing to answer with.
  static const struct {
    const char* name;
    const char* method;
    const char* header;
    const char* value;  // "" removes the header
    int status;
  } kCases[] = {
      {"GET opens the session's stream", "GET", "Accept", "text/event-stream", 200},
      {"GET of a stream that must be JSON", "GET", "Accept", "application/json", 406},
      {"PUT", "PUT", "Accept", "application/json", 405},
      {"no content type", "POST", "Content-Type", "", 415},
      {"text/plain", "POST", "Content-Type", "text/plain", 415},
      {"json with charset", "POST", "Content-Type", "application/json; charset=utf-8", 200},
      {"upper case type", "POST", "Content-Type", "Application/JSON", 200},
      {"accepts html only", "POST", "Accept", "text/html", 406},
      {"json refused by q=0", "POST", "Accept", "application/json;q=0, text/html", 406},
      {"accepts anything", "POST", "Accept", "*/*", 200},
      {"no Accept", "POST", "Accept", "", 200},
      {"json only", "POST", "Accept", "application/json", 200},
      {"version spoken", "POST", "MCP-Protocol-Version", "2025-11-25", 200},
      {"older version spoken", "POST", "MCP-Protocol-Version", "2025-03-26", 200},
      {"version not spoken", "POST", "MCP-Protocol-Version", "2024-11-05", 400},
      {"version garbage", "POST", "MCP-Protocol-Version", "latest", 400},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    HttpRequest request = post(kPing, id);
    request.method = c.method;
    setHeader(request, c.header, c.value);
    const Reply reply = send(request);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 405) {
      EXPECT_EQ(header(reply, "Allow"), "GET, POST, DELETE");
    }
    if (c.status != 200) {
      EXPECT_TRUE(json::parse(reply.body)["error"].is_object());
    }
    // The stream must be set for the accepted GET and for no other row; a POST answer or a refused
    // GET carrying one would fail here.
    EXPECT_EQ(reply.stream != nullptr, c.status == 200 && std::string(c.method) == "GET");
  }
  // Without a session id a GET is answered 405, not the 400 a POST gets: there is no stream to
  // open outside a session.
  HttpRequest sessionless = post(kPing);
  sessionless.method = "GET";
  EXPECT_EQ(send(sessionless).status, 405) << "a stream belongs to a session";
}

TEST_F(McpHttpTest, AnswersAsOneEventWhenOnlyAStreamIsAccepted) {
  const std::string id = open();
  HttpRequest request = post(kPing, id);
  setHeader(request, "Accept", "text/event-stream");
  const Reply reply = send(request);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.contentType, "text/event-stream");
  // The exact text matters here: the data stays on one line, and the empty line at the end is what
  // makes a client deliver the event.
  EXPECT_EQ(reply.body, "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n\n");
}

TEST_F(McpHttpTest, MalformedBodiesAndBatchesFollowTheNegotiatedRevision) {
  const std::string id = open();
  // No id can be read from a body that does not parse, so the error carries a null id.
  const Reply garbage = send(post("{not json", id));
  EXPECT_EQ(garbage.status, 400);
  EXPECT_EQ(json::parse(garbage.body)["error"]["code"], -32700);
  EXPECT_TRUE(json::parse(garbage.body)["id"].is_null());

  // Documents readers could take differently are refused before anything is done with them.
  const std::string remember = R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"tolv_remember",)"
                               R"("arguments":{"content":"kiwi","type":"bug","tags":[],"confidence":1}}})";
  // In the first body "method" appears twice, so a reader keeping the first sees a ping and one
  // keeping the last sees a write. The other two hold two documents, split by a NUL or a space,
  // where a lenient reader might run the first and ignore the rest. The three get -32700, a parse
  // error.
  for (const std::string& body : {std::string(R"({"jsonrpc":"2.0","id":5,"method":"ping","method":"tools/call",)"
                                              R"("params":{"name":"tolv_remember","arguments":{"content":"kiwi",)"
                                              R"("type":"bug","tags":[],"confidence":1}}})"),
                                  remember + std::string(1, '\0') + remember, remember + " " + remember}) {
    const Reply refused = send(post(body, id));
    EXPECT_EQ(refused.status, 400) << body;
    EXPECT_EQ(json::parse(refused.body)["error"]["code"], -32700);
  }
  EXPECT_TRUE(listMemories(store, {}).memories.empty()) << "nothing stored";

  // This session negotiated 2025-11-25, which has no batches: the array is valid JSON, so the
  // error is -32600 for an invalid request and not -32700.
  const Reply refusedBatch = send(post(std::string("[") + kPing + "]", id));
  EXPECT_EQ(refusedBatch.status, 400);
  EXPECT_EQ(json::parse(refusedBatch.body)["error"]["code"], -32600);

  std::string initialize2503 = kInitialize;
  initialize2503.replace(initialize2503.find("2025-11-25"), 10, "2025-03-26");
  const Reply opened = send(post(initialize2503));
  const std::string old = header(opened, "Mcp-Session-Id");
  // Stops the test here if no session was opened, since post leaves the header out for an empty id
  // and the batch would then fail for another reason.
  ASSERT_FALSE(old.empty());
  const Reply batch = send(post(std::string("[") + kPing + "," + kInitialized +
                                                      R"(,{"jsonrpc":"2.0","id":3,"method":"tools/list"}])",
                                                  old));
  EXPECT_EQ(batch.status, 200);
  const json answers = json::parse(batch.body);
  ASSERT_TRUE(answers.is_array());
  // Three messages went in, but the notification gets no answer, so the array holds those to ids 2
  // and 3. A batch of notifications alone has nothing to return and gets 202.
  EXPECT_EQ(answers.size(), 2u);
  EXPECT_EQ(send(post(std::string("[") + kInitialized + "]", old)).status, 202);
}

TEST_F(McpHttpTest, ToolCallsGoThroughToTheStore) {
  const std::string id = open();
  const Reply later = send(post(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{
      "name":"tolv_remember","arguments":{"content":"kiwi","type":"bug","tags":[],"confidence":1}}})",
                                                  id));
  EXPECT_TRUE(later.later) << "a write is answered once committed, by no thread waiting for it";
  // Waiting here also orders the test: the answer comes after the commit, so the recall that
  // follows must find the memory.
  const Reply stored = given(later);
  ASSERT_EQ(stored.status, 200);
  EXPECT_EQ(json::parse(stored.body)["result"]["isError"], false) << stored.body;
  const Reply found = send(post(R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{
      "name":"tolv_recall","arguments":{"query":"kiwi"}}})",
                                                  id));
  EXPECT_EQ(json::parse(found.body)["result"]["structuredContent"]["count"], 1) << found.body;
}

TEST_F(McpHttpTest, ManyThreadsShareTheSessionTable) {
  // Threads open, use and end sessions at once while the bound keeps evicting: every answer
  // must be one a single client could have seen (200, or 404 for a session evicted meanwhile).
  context.sessions.setMaxSessions(8);
  // Workers only count what they did not expect, and the total is checked after the join. The
  // lambdas capture this counter and the fixture by reference, so the join must come before either
  // goes away.
  std::atomic<int> unexpected{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        const Reply opened = send(post(kInitialize));
        const std::string id = header(opened, "Mcp-Session-Id");
        if (opened.status != 200 || id.size() != 32) ++unexpected;
        // The notification normally gives 202 and the ping 200; a 404 is allowed for both because
        // the session may be gone by then.
        for (const std::string& body : {std::string(kInitialized), std::string(kPing)}) {
          const int status = send(post(body, id)).status;
          if (status != 200 && status != 202 && status != 404) ++unexpected;
        }
        HttpRequest end = post("", id);
        end.method = "DELETE";
        const int status = send(end).status;
        if (status != 200 && status != 404) ++unexpected;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_LE(context.sessions.size(), 8u);
}

// A store failure shows by its code (mcp/store_failure.h): a tool's store failure is an isError
// result with the store's message, a method's a JSON-RPC error, and the members lookup before
// any method a 503 with Retry-After only when the database is away for a moment.
TEST_F(McpHttpTest, StoreFailuresShowByTheirCode) {
  // The in-memory store has no file to remove, so this test moves the fixture's store to a
  // database on disk. It must be closed before it is opened again.
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/memories.db";
  closeStore(store);
  ASSERT_EQ(openStore(store, path, OpenMode::readWrite), "");
  const std::string id = open();
  const auto call = [&](const std::string& message) {
    return json::parse(given(send(post(message, id))).body);  // a write answers later
  };
  const json stored = call(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{
      "name":"tolv_remember","arguments":{"content":"kiwi","type":"bug","tags":[],"confidence":1}}})");
  ASSERT_EQ(stored["result"]["isError"], false) << stored;
  ASSERT_EQ(::unlink(path.c_str()), 0);
  const json refused = call(R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{
      "name":"tolv_forget","arguments":{"id":1}}})");
  EXPECT_EQ(refused["result"]["isError"], true) << refused;
  EXPECT_NE(refused.dump().find("The store failed, nothing was forgotten: the database file was replaced"),
            std::string::npos)
      << refused;
  // The resource is absent and the store has not failed, so this is a JSON-RPC error with the 2025
  // revisions' own code; the stateless revision answers the same case with -32602.
  const json missing = call(R"({"jsonrpc":"2.0","id":7,"method":"resources/read","params":{"uri":"memory://9"}})");
  EXPECT_EQ(missing["error"]["code"], kLegacyResourceNotFound) << missing;
  const json read = call(R"({"jsonrpc":"2.0","id":8,"method":"resources/read","params":{"uri":"memory://1"}})");
  EXPECT_NE(read["result"]["contents"][0]["text"].get<std::string>().find("kiwi"), std::string::npos) << "reads go on";

  closeStore(store);
  // This key is not the owner's, so the caller has to be looked up in the store, which is now
  // closed. The ping names no session either, yet the answer is 500 and not 400: the caller is
  // settled before sessions are looked at.
  HttpRequest member = post(kPing);
  setHeader(member, "Authorization", "Bearer tmk_someone");
  const Reply unasked = send(member);
  EXPECT_EQ(unasked.status, 500) << unasked.body;
  EXPECT_EQ(header(unasked, "Retry-After"), "");
  EXPECT_NE(unasked.body.find("Internal error: store is not open"), std::string::npos) << unasked.body;
}

TEST(McpHttpHosts, ReadsHostAndOriginValues) {
  // Each value goes through both readers, and "" means it was not accepted. A Host value has no
  // scheme and an Origin needs one, so a value fits one of them at most. "null" reads as a plain
  // name in Host but is no origin, and the brackets of an IPv6 address are taken off.
  static const struct {
    const char* value;
    const char* host;
    const char* origin;
  } kCases[] = {
      {"localhost", "localhost", ""},
      {"localhost:80", "localhost", ""},
      {"[::1]:1", "::1", ""},
      {"http://localhost:3000", "", "localhost"},
      {"https://[::1]", "", "::1"},
      {"http://user@localhost", "", ""},
      {"null", "null", ""},
      {"", "", ""},
      {"a b", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(hostOfHostHeader(c.value), c.host);
    EXPECT_EQ(hostOfOrigin(c.value), c.origin);
  }
}

}  // namespace
}  // namespace service

namespace service {
namespace {

// The stateless revision over HTTP: the headers are checked against the body, and every refusal
// is the revision's error with its status; no session is made or needed.
TEST_F(McpHttpTest, StatelessRequestsCheckTheirHeadersAgainstTheBody) {
  // A fragment without outer braces, to be placed as the last member of params; the "}}" added
  // after it closes params and the message.
  const std::string meta =
      R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";
  const std::string call =
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"tolv_list","arguments":{},)" + meta + "}}";
  const std::string readUri =
      R"({"jsonrpc":"2.0","id":8,"method":"resources/read","params":{"uri":"memory://1",)" + meta + "}}";
  // The method is compared with its case kept, so TOOLS/CALL does not match. Removing the version
  // header does not turn the request into a session one, because _meta still names the revision;
  // it is refused as a disagreement.
  static const struct {
    const char* name;
    bool read;                                                 // resources/read instead of tools/call
    std::vector<std::pair<std::string, std::string>> headers;  // "" removes one
    int status;
    int code;  // 0: a result
  } kCases[] = {
      {"all agree", false, {}, 200, 0},
      {"names are any case, values trimmed", false, {{"Mcp-Name", "  tolv_list "}}, 200, 0},
      {"base64 name", false, {{"Mcp-Name", "=?base64?dG9sdl9saXN0?="}}, 200, 0},
      {"bad base64", false, {{"Mcp-Name", "=?base64?dG9sdl9saXN0*?="}}, 400, -32020},
      {"other name", false, {{"Mcp-Name", "tolv_recall"}}, 400, -32020},
      {"no name", false, {{"Mcp-Name", ""}}, 400, -32020},
      {"other method", false, {{"Mcp-Method", "tools/list"}}, 400, -32020},
      {"method in other case", false, {{"Mcp-Method", "TOOLS/CALL"}}, 400, -32020},
      {"no method", false, {{"Mcp-Method", ""}}, 400, -32020},
      {"version differs from _meta", false, {{"MCP-Protocol-Version", "2025-11-25"}}, 400, -32020},
      {"no version header", false, {{"MCP-Protocol-Version", ""}}, 400, -32020},
      {"resource uri", true, {}, 200, -32602},  // memory 1 does not exist: Invalid params, as a method's error
      {"resource uri differs", true, {{"Mcp-Name", "memory://2"}}, 400, -32020},
      {"a session id is ignored", false, {{"Mcp-Session-Id", "no-such-session"}}, 200, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    HttpRequest request = post(c.read ? readUri : call);
    setHeader(request, "MCP-Protocol-Version", "2026-07-28");
    setHeader(request, "mcp-method", c.read ? "resources/read" : "tools/call");
    setHeader(request, "MCP-NAME", c.read ? "memory://1" : "tolv_list");
    for (const auto& [name, value] : c.headers) {
      // The valid headers were set in mixed spellings, and setHeader removes exact matches only.
      // For a row with "Mcp-Name" the line "MCP-NAME" has to go first; otherwise there would be
      // two lines, and the request would be refused for the repetition instead of the value under
      // test.
      for (const char* spelling : {"MCP-Protocol-Version", "mcp-method", "MCP-NAME", "Mcp-Method", "Mcp-Name"}) {
        if (asciiLower(spelling) == asciiLower(name)) setHeader(request, spelling, "");
      }
      setHeader(request, name, value);
    }
    const Reply reply = send(request);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    const json answer = json::parse(reply.body);
    if (c.code == 0) {
      EXPECT_EQ(answer["result"]["resultType"], "complete") << reply.body;
    } else {
      EXPECT_EQ(answer["error"]["code"], c.code) << reply.body;
      EXPECT_EQ(answer["id"], c.read ? 8 : 7) << "errors carry the request's id";
    }
    EXPECT_EQ(header(reply, "Mcp-Session-Id"), "") << "no session is made";
  }

  // Header and body agree on "v9", so the refusal is about the version itself, -32022 with the
  // requested one, and not the -32020 of a mismatch.
  HttpRequest future =
      post(R"({"jsonrpc":"2.0","id":9,"method":"tools/list","params":{"_meta":{)"
           R"("io.modelcontextprotocol/protocolVersion":"v9","io.modelcontextprotocol/clientCapabilities":{}}}})");
  setHeader(future, "MCP-Protocol-Version", "v9");
  setHeader(future, "Mcp-Method", "tools/list");
  const Reply unsupported = send(future);
  EXPECT_EQ(unsupported.status, 400);
  EXPECT_EQ(json::parse(unsupported.body)["error"]["code"], -32022);
  EXPECT_EQ(json::parse(unsupported.body)["error"]["data"]["requested"], "v9");

  // The headers agree with the body, so the 404 comes from the method: the stateless revision has
  // no ping, although sessions do.
  HttpRequest gone = post(R"({"jsonrpc":"2.0","id":10,"method":"ping","params":{)" + meta + "}}");
  setHeader(gone, "MCP-Protocol-Version", "2026-07-28");
  setHeader(gone, "Mcp-Method", "ping");
  EXPECT_EQ(send(gone).status, 404);
  EXPECT_EQ(context.sessions.size(), 0u);
}

// A gateway may route or authorise by MCP-Protocol-Version, Mcp-Method and Mcp-Name; one that
// reads the last of two lines while the service read the first would let a forget pass as a
// recall. Each of them on two lines is refused, whatever the values and their letter case, in
// either era, and nothing is done.
TEST_F(McpHttpTest, RepeatedRoutingHeadersAreRefused) {
  // Stored directly, without a request, so that the forget below names a memory that exists. Had
  // one of the refused calls run, getMemory at the end would find nothing.
  const std::int64_t id =
      insertMemory(store, Memory{"s", "bug", "kept", {}, std::nullopt, 0.5}, "2026-01-01T00:00:00Z").id;
  const std::string forget = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"tolv_forget",)"
                             R"("arguments":{"id":)" +
                             std::to_string(id) +
                             R"(},"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
                             R"("io.modelcontextprotocol/clientCapabilities":{}}}})";
  // Each header is repeated once with a different value and once with the same value in another
  // spelling. Equal values are refused too, so the check is on the number of lines and not on
  // whether they agree.
  static const struct {
    const char* header;  // sent once more, after the line that agrees with the body
    const char* value;
  } kCases[] = {
      {"Mcp-Name", "tolv_recall"},
      {"mcp-name", "tolv_forget"},
      {"Mcp-Method", "tools/list"},
      {"MCP-METHOD", "tools/call"},
      {"MCP-Protocol-Version", "2025-11-25"},
      {"mcp-protocol-version", "2026-07-28"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.header) + ": " + c.value);
    HttpRequest request = post(forget);
    setHeader(request, "MCP-Protocol-Version", "2026-07-28");
    setHeader(request, "Mcp-Method", "tools/call");
    setHeader(request, "Mcp-Name", "tolv_forget");
    // Appended directly because setHeader would replace a line of the same spelling, leaving one
    // line and nothing to refuse.
    request.headers.emplace_back(c.header, c.value);
    const Reply reply = send(request);
    EXPECT_EQ(reply.status, 400) << reply.body;
    const json answer = json::parse(reply.body);
    EXPECT_EQ(answer["error"]["code"], -32020) << reply.body;
    EXPECT_EQ(answer["id"], 7);
  }
  EXPECT_TRUE(getMemory(store, id).memory) << "no refused call ran";

  // A session's request names its revision on one line too.
  const std::string session = open();
  HttpRequest twice = post(kPing, session);
  twice.headers.emplace_back("MCP-Protocol-Version", "2025-11-25");
  twice.headers.emplace_back("MCP-Protocol-Version", "2025-11-25");
  EXPECT_EQ(send(twice).status, 400);
  // With one of the two equal lines taken away the same request passes, which shows that the
  // repetition alone caused the 400.
  twice.headers.pop_back();
  EXPECT_EQ(send(twice).status, 200);
}

TEST(McpRefusal, TheHttpLayersRefusalsOfMcpAreJsonRpcErrors) {
  for (const int status : {400, 408, 413, 414, 431, 500}) {
    SCOPED_TRACE(status);
    // These refusals come before a JSON-RPC message has been read, hence the null id. The reason
    // is given in lower case and comes back with a capital first letter; the code is -32603 from
    // status 500 up and -32600 below.
    const Reply reply = mcpFamily().transport(status, "request line is too long");
    EXPECT_EQ(reply.status, status);
    const json body = json::parse(reply.body);
    EXPECT_EQ(body["jsonrpc"], "2.0");
    EXPECT_TRUE(body["id"].is_null());
    EXPECT_EQ(body["error"]["code"], status >= 500 ? -32603 : -32600);
    EXPECT_EQ(body["error"]["message"], "Request line is too long");
  }
}

}  // namespace
}  // namespace service

namespace service {
namespace {

TEST(McpRequestWrites, ToolCallsOfToolsThatChangeMemoriesRunWithTheWrites) {
  // Doubt counts as a write: a tools/call without a tool name, or with an Mcp-Name that cannot be
  // decoded, gives true. A body that is not JSON gives false, as it cannot run a tool. One writing
  // call makes a whole batch a write, names are compared after JSON escapes are resolved, and the
  // headers suffice even with an empty body.
  static const struct {
    const char* method;  // Mcp-Method, "" for none
    const char* name;    // Mcp-Name, "" for none
    const char* body;
    bool writes;
  } kCases[] = {
      {"", "", R"({"method":"tools/call","params":{"name":"tolv_recall","arguments":{"query":"x"}}})", false},
      {"", "", R"({"method":"tools/call","params":{"name":"tolv_list"}})", false},
      {"", "", R"({"method":"tools/call","params":{"name":"tolv_remember"}})", true},
      {"", "", R"({"method":"tools/call","params":{"name":"tolv_forget"}})", true},
      {"", "", R"({"method":"tools/call","params":{"name":"tolv\u005fremember"}})", true},
      {"", "", R"({"method":"tools/call","params":{}})", true},
      {"", "", R"({"method":"resources/list"})", false},
      {"", "", R"([{"method":"ping"},{"method":"tools/call","params":{"name":"tolv_update"}}])", true},
      {"", "", "{not json", false},
      {"tools/call", "tolv_recall", R"({"method":"tools/call","params":{"name":"tolv_recall"}})", false},
      {"tools/call", "tolv_forget", "", true},
      {"tools/call", "=?base64?dG9sdl9yZWNhbGw=?=", "", false},
      {"tools/call", "=?base64?!!?=", "", true},
      {"tools/call", "", "", true},
      {"resources/read", "memory://1", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.name + " " + c.body);
    HttpRequest request;
    request.method = "POST";
    request.path = "/mcp";
    request.body = c.body;
    // Tests the first character, so an empty string leaves the header out instead of sending it
    // empty. A row with a method and no name thus sends Mcp-Method alone.
    if (*c.method) request.headers.emplace_back("Mcp-Method", c.method);
    if (*c.name) request.headers.emplace_back("Mcp-Name", c.name);
    EXPECT_EQ(mcpRequestWrites(request), c.writes);
  }
  HttpRequest large;
  // 102400 spaces are not JSON and, if read, would give false like the "{not json" row. True can
  // therefore come only from the size.
  large.body = std::string(100 * 1024, ' ');
  EXPECT_TRUE(mcpRequestWrites(large)) << "a large message is taken for a write, not read on the I/O thread";
}

}  // namespace
}  // namespace service
