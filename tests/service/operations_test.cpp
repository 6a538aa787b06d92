// The built service as an admin runs it: the JSON request log (no key, token, cookie or
// password in it, whatever the requests carry), sessions kept through a restart, and the
// owner's key replaced without one (SIGHUP); sessions ended in the store at once by a sign-out
// and by the member's removal, on SQLite and on PostgreSQL.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "service/page/sessions.h"
#include "service/store/store.h"
#include "tests/support/postgres_cluster.h"
#include "tests/support/raw_client.h"
#include "tests/support/run_binary.h"

namespace service {
namespace {

constexpr const char* kBinary = TOLV_MEMORY_SERVICE_BINARY;
constexpr const char* kOldKey = "old-owner-key-5f2a0f3a9c2e7b5d4a1f8e6c3b";
constexpr const char* kNewKey = "new-owner-key-9d8c7b6a5f4e3d2c1b0a9f8e7d";
constexpr const char* kAdaKey = "tmk_ada-key-4c1f8e6c3b5f2a0f3a9c2e7b5d4a";

using testsupport::exchange;
using testsupport::RawAnswer;

std::string bearer(const std::string& key) { return "Authorization: Bearer " + key; }

// The value of the cookie a sign-in set: "tolv_session=…".
std::string sessionCookie(const RawAnswer& signedIn) {
  const std::string set = signedIn.header("Set-Cookie");
  return set.substr(0, set.find(';'));
}

struct Service {
  Service(const std::string& db, std::vector<std::string> extra, const std::string& keyFile) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--db", db, "--key-file", keyFile};
    args.insert(args.end(), extra.begin(), extra.end());
    child = std::make_unique<testsupport::Child>(kBinary, args);
    port = testsupport::listeningPort(child->readLine());
  }
  RawAnswer signIn(const std::string& key) {
    const std::string origin = "Origin: http://127.0.0.1";  // as the Host exchange sends
    return exchange(port, "POST", "/page/session", {origin, "Content-Type: application/json"},
                    nlohmann::json{{"key", key}}.dump());
  }
  RawAnswer mcp(const std::string& key, const std::string& body, const std::string& session = "") {
    std::vector<std::string> headers = {bearer(key), "Content-Type: application/json",
                                        "Accept: application/json, text/event-stream"};
    if (!session.empty()) headers.push_back("Mcp-Session-Id: " + session);
    return exchange(port, "POST", "/mcp", headers, body);
  }
  std::unique_ptr<testsupport::Child> child;
  int port = 0;
};

constexpr const char* kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
    R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
constexpr const char* kPing = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";

// What a run with credentials logs: requests carrying the owner's and a member's key, a JWT, a
// page session's cookie and CSRF token, an MCP session id, a password in a memory, a query and
// the authorization code of a sign-in, in the log format `format`. The secrets are in `secrets`.
struct CredentialRun {
  std::string log;
  std::vector<std::string> secrets;
};

CredentialRun runWithCredentials(const std::string& format) {
  CredentialRun run;
  testsupport::TempDir dir;
  const std::string db = dir.path() + "/memories.db";
  {
    Store store;
    EXPECT_EQ(openStore(store, db, OpenMode::readWrite), "");
    EXPECT_TRUE(addMember(store, "ada", memberKeyHash(kAdaKey)).done);
  }
  dir.write("key", std::string(kOldKey) + "\n");
  chmod((dir.path() + "/key").c_str(), 0600);
  Service service(db, {"--log-format", format}, dir.path() + "/key");
  EXPECT_GT(service.port, 0);
  const int port = service.port;
  const std::string password = "hunter2-Sup3r-s3cret-pa55";
  const std::string query = "q-words-of-a-search";
  const std::string code = "authorization-code-7e1d44c0";
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhZGEifQ.c2lnbmF0dXJlLW9mLWEtdG9rZW4";
  const std::string memory = nlohmann::json{{"server", "s"},
                                            {"tool", "tolv_remember"},
                                            {"arguments",
                                             {{"content", "db login: password=" + password},
                                              {"type", "observation"},
                                              {"tags", {"ops"}},
                                              {"confidence", 0.8},
                                              {"project", "shop"}}}}
                                 .dump();
  const RawAnswer stored = exchange(port, "POST", "/api/v1/mcp/tools/call",
                                   {bearer(kOldKey), "Content-Type: application/json", "X-Request-Id: edge-42"}, memory);
  EXPECT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(stored.header("X-Request-Id"), "edge-42");
  EXPECT_EQ(exchange(port, "GET", "/api/v1/mcp/memories?q=" + query, {bearer(kAdaKey)}).status, 200);
  EXPECT_EQ(exchange(port, "GET", "/api/v1/mcp/stats", {bearer(jwt)}).status, 401);
  EXPECT_EQ(exchange(port, "GET", "/api/v1/mcp/stats?key=" + std::string(kAdaKey)).status, 401);
  const RawAnswer signedIn = service.signIn(kOldKey);
  EXPECT_EQ(signedIn.status, 200);
  const std::string cookie = sessionCookie(signedIn);
  const std::string csrf = nlohmann::json::parse(signedIn.body, nullptr, false).value("csrf", "");
  EXPECT_EQ(exchange(port, "GET", "/page/api/stats", {"Cookie: " + cookie}).status, 200);
  EXPECT_EQ(exchange(port, "POST", "/page/api/tools/call",
                     {"Cookie: " + cookie, "X-CSRF-Token: " + csrf, "Origin: http://127.0.0.1",
                      "Content-Type: application/json"},
                     memory)
                .status,
            200);
  EXPECT_EQ(service.signIn(std::string(kOldKey) + "-wrong").status, 401);
  exchange(port, "GET", "/page/oidc/callback?code=" + code + "&state=s");
  const RawAnswer initialized = service.mcp(kAdaKey, kInitialize);
  EXPECT_EQ(initialized.status, 200);
  const std::string mcpSession = initialized.header("Mcp-Session-Id");
  EXPECT_EQ(mcpSession.size(), 32u);
  EXPECT_EQ(service.mcp(kAdaKey, kPing, mcpSession).status, 200);
  EXPECT_EQ(exchange(port, "DELETE", "/mcp", {bearer(kAdaKey), "Mcp-Session-Id: " + mcpSession}).status, 200);
  EXPECT_EQ(exchange(port, "GET", "/metrics", {bearer(kOldKey)}).status, 200);
  EXPECT_EQ(exchange(port, "DELETE", "/page/session",
                     {"Cookie: " + cookie, "X-CSRF-Token: " + csrf, "Origin: http://127.0.0.1"})
                .status,
            200);
  EXPECT_EQ(service.child->stop(SIGTERM), 0);
  run.log = service.child->errors();
  run.secrets = {kOldKey, kAdaKey, password, query, code, jwt, cookie.substr(cookie.find('=') + 1), csrf,
                 mcpSession, sessionTokenHash(mcpSession), "hunter2"};
  return run;
}

void expectNoSecret(const CredentialRun& run) {
  for (const std::string& secret : run.secrets) {
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(run.log.find(secret), std::string::npos) << "found in the log: " << secret.substr(0, 6) << "…";
  }
}

TEST(OperationsBinary, TheJsonLogNamesRouteMemberAndIdButNoSecret) {
  const CredentialRun run = runWithCredentials("json");
  std::istringstream lines(run.log);
  std::map<std::string, nlohmann::json> byRoute;
  int requests = 0;
  for (std::string line; std::getline(lines, line);) {
    const nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << "every line is one JSON object: " << line;
    if (!parsed.contains("status")) continue;
    ++requests;
    byRoute[parsed["route"].is_string() ? parsed["route"].get<std::string>() : "-"] = parsed;
    EXPECT_FALSE(parsed["request_id"].get<std::string>().empty());
    EXPECT_TRUE(parsed["client"].get<std::string>().starts_with("127.0.0.1:"));
    EXPECT_GE(parsed["latency_ms"].get<double>(), 0);
  }
  EXPECT_EQ(requests, 14);
  EXPECT_EQ(byRoute["rest.remember"]["member"], "owner");
  EXPECT_EQ(byRoute["rest.remember"]["request_id"], "edge-42");
  EXPECT_EQ(byRoute["rest.list"]["member"], "ada");
  EXPECT_EQ(byRoute["rest.list"]["path"], "/api/v1/mcp/memories");
  EXPECT_EQ(byRoute["page.stats"]["member"], "owner");
  EXPECT_EQ(byRoute["ops.metrics"]["status"], 200);
  expectNoSecret(run);
}

TEST(OperationsBinary, TheTextLogHoldsNoSecret) {
  const CredentialRun run = runWithCredentials("text");
  EXPECT_NE(run.log.find(" POST /page/session 200"), std::string::npos) << run.log;
  expectNoSecret(run);
}

// The kept sessions: by the hash of their token only, so the database holds nothing a browser
// or client could sign in with.
std::vector<std::string> column(const std::string& db, const char* sql) {
  sqlite3* handle = nullptr;
  std::vector<std::string> values;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(handle, sql, -1, &stmt, nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) values.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(handle);
  return values;
}

TEST(OperationsBinary, SessionsOutliveARestartAndARetiredKeyEndsItsOwn) {
  testsupport::TempDir dir;
  const std::string db = dir.path() + "/memories.db";
  const std::string keyFile = dir.path() + "/key";
  dir.write("key", std::string(kOldKey) + "\n" + kNewKey + "\n");
  chmod(keyFile.c_str(), 0600);
  std::string oldCookie;
  std::string newCookie;
  std::string mcpSession;
  {
    Service first(db, {}, keyFile);
    ASSERT_GT(first.port, 0);
    const RawAnswer signedIn = first.signIn(kOldKey);
    ASSERT_EQ(signedIn.status, 200);
    oldCookie = sessionCookie(signedIn);
    newCookie = sessionCookie(first.signIn(kNewKey));
    const RawAnswer initialized = first.mcp(kOldKey, kInitialize);
    ASSERT_EQ(initialized.status, 200);
    mcpSession = initialized.header("Mcp-Session-Id");
    ASSERT_EQ(mcpSession.size(), 32u);
    EXPECT_EQ(first.child->stop(SIGTERM), 0);
  }
  const std::vector<std::string> kept = column(db, "SELECT token_hash FROM page_sessions ORDER BY seq");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0], sessionTokenHash(oldCookie.substr(oldCookie.find('=') + 1)));
  EXPECT_EQ(column(db, "SELECT id_hash FROM mcp_sessions"), (std::vector<std::string>{sessionTokenHash(mcpSession)}));

  Service second(db, {}, keyFile);
  ASSERT_GT(second.port, 0);
  const int port = second.port;
  EXPECT_EQ(exchange(port, "GET", "/page/api/stats", {"Cookie: " + oldCookie}).status, 200) << "kept through the restart";
  EXPECT_EQ(second.mcp(kNewKey, kPing, mcpSession).status, 200) << "the owner's, with either key";

  dir.write("key", std::string(kNewKey) + "\n");
  ASSERT_EQ(kill(second.child->pid(), SIGHUP), 0);
  // The line that says what changed comes once the keys are replaced.
  bool replaced = false;
  for (int i = 0; i < 100 && !replaced; ++i) {
    replaced = exchange(port, "GET", "/api/v1/mcp/stats", {bearer(kOldKey)}).status == 401;
  }
  EXPECT_TRUE(replaced);
  EXPECT_EQ(exchange(port, "GET", "/api/v1/mcp/stats", {bearer(kNewKey)}).status, 200);
  EXPECT_EQ(exchange(port, "GET", "/page/api/stats", {"Cookie: " + oldCookie}).status, 401) << "its key retired";
  EXPECT_EQ(exchange(port, "GET", "/page/api/stats", {"Cookie: " + newCookie}).status, 200);
  EXPECT_EQ(second.mcp(kNewKey, kPing, mcpSession).status, 200);
  ASSERT_EQ(second.child->stop(SIGTERM), 0);
  const std::string log = second.child->errors();
  EXPECT_NE(log.find("SIGHUP: the owner's keys: 1 retired (1 page sessions signed in with it ended), 1 accepted now"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(kOldKey), std::string::npos);
  EXPECT_EQ(log.find(kNewKey), std::string::npos);
}

// The sessions' rows of a member, as the database holds them: in the SQLite file `db`, or in the
// database `name` of `cluster`.
struct SessionRows {
  std::string db;
  testsupport::PostgresCluster* cluster = nullptr;
  std::string name;
  std::string count(const std::string& table, const std::string& member) const {
    const std::string sql = "SELECT count(*) FROM " + table + " WHERE member = '" + member + "'";
    if (cluster != nullptr) return cluster->query(name, sql);
    const std::vector<std::string> values = column(db, sql.c_str());
    return values.empty() ? "" : values[0];
  }
};

// Two processes on one database: a member's page session and MCP session, opened at one and
// ended at the other, are gone from the store as the sign-out or the MCP DELETE is answered;
// `members remove` takes the member's sessions of both kinds with it before it exits, and the
// owner's stay.
void sessionsEndInTheStore(const std::string& db, const std::vector<std::string>& dbArgs, const SessionRows& rows) {
  testsupport::TempDir dir;
  const std::string keyFile = dir.path() + "/key";
  dir.write("key", std::string(kOldKey) + "\n");
  chmod(keyFile.c_str(), 0600);
  const auto members = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "members");
    args.push_back("--db");
    args.push_back(db);
    args.insert(args.end(), dbArgs.begin(), dbArgs.end());
    return testsupport::runBinary(kBinary, args);
  };
  const testsupport::RunResult added = members({"add", "ada"});
  ASSERT_EQ(added.exitStatus, 0) << added.err;
  const std::string adaKey = added.out.substr(0, added.out.find('\n'));
  Service first(db, dbArgs, keyFile);
  Service second(db, dbArgs, keyFile);
  ASSERT_GT(first.port, 0) << first.child->errors();
  ASSERT_GT(second.port, 0) << second.child->errors();
  const auto pageState = [](const Service& service, const std::string& cookie) {
    const RawAnswer state = exchange(service.port, "GET", "/page/session", {"Cookie: " + cookie});
    return nlohmann::json::parse(state.body, nullptr, false).value("signed_in", true);
  };
  const auto openBoth = [&](std::string& cookie, std::string& mcpSession) {
    const RawAnswer signedIn = first.signIn(adaKey);
    ASSERT_EQ(signedIn.status, 200) << signedIn.body;
    cookie = sessionCookie(signedIn);
    const RawAnswer initialized = second.mcp(adaKey, kInitialize);
    ASSERT_EQ(initialized.status, 200) << initialized.body;
    mcpSession = initialized.header("Mcp-Session-Id");
    ASSERT_FALSE(mcpSession.empty());
    EXPECT_EQ(rows.count("page_sessions", "ada"), "1");
    EXPECT_EQ(rows.count("mcp_sessions", "ada"), "1");
  };
  const RawAnswer ownerSignedIn = first.signIn(kOldKey);
  ASSERT_EQ(ownerSignedIn.status, 200);
  const std::string ownerCookie = sessionCookie(ownerSignedIn);
  const std::string ownerMcp = second.mcp(kOldKey, kInitialize).header("Mcp-Session-Id");
  ASSERT_FALSE(ownerMcp.empty());

  std::string cookie;
  std::string mcpSession;
  ASSERT_NO_FATAL_FAILURE(openBoth(cookie, mcpSession));
  // The sign-out at the other process: the row goes, and neither process knows the cookie.
  const std::string token = cookie.substr(cookie.find('=') + 1);
  const RawAnswer out = exchange(second.port, "DELETE", "/page/session",
                                 {"Cookie: " + cookie, "X-CSRF-Token: " + csrfTokenOf(token), "Origin: http://127.0.0.1"});
  EXPECT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(rows.count("page_sessions", "ada"), "0") << "gone from the store as the sign-out is answered";
  EXPECT_FALSE(pageState(first, cookie)) << "signed out on every process";
  EXPECT_FALSE(pageState(second, cookie));
  // The MCP session ended at the other process than the one that opened it.
  EXPECT_EQ(exchange(first.port, "DELETE", "/mcp", {bearer(adaKey), "Mcp-Session-Id: " + mcpSession}).status, 200);
  EXPECT_EQ(rows.count("mcp_sessions", "ada"), "0");
  EXPECT_EQ(second.mcp(adaKey, kPing, mcpSession).status, 404);

  ASSERT_NO_FATAL_FAILURE(openBoth(cookie, mcpSession));
  const testsupport::RunResult removed = members({"remove", "ada"});
  ASSERT_EQ(removed.exitStatus, 0) << removed.err;
  EXPECT_EQ(rows.count("page_sessions", "ada"), "0") << "ended with their member";
  EXPECT_EQ(rows.count("mcp_sessions", "ada"), "0");
  EXPECT_EQ(rows.count("page_sessions", "owner"), "1");
  EXPECT_EQ(rows.count("mcp_sessions", "owner"), "1");
  for (Service* service : {&first, &second}) {
    EXPECT_FALSE(pageState(*service, cookie));
    EXPECT_EQ(exchange(service->port, "GET", "/page/api/stats", {"Cookie: " + cookie}).status, 401);
    EXPECT_EQ(service->mcp(adaKey, kPing, mcpSession).status, 401);
    EXPECT_TRUE(pageState(*service, ownerCookie)) << "the owner's session goes on";
    EXPECT_EQ(service->mcp(kOldKey, kPing, ownerMcp).status, 200);
  }
}

TEST(OperationsBinary, SessionsEndInTheStoreAtSignOutAndWithTheirMember) {
  testsupport::TempDir dir;
  const std::string db = dir.path() + "/memories.db";
  sessionsEndInTheStore(db, {}, SessionRows{db, nullptr, ""});
}

TEST(OperationsBinary, SessionsEndInTheStoreAtSignOutAndWithTheirMemberOnPostgres) {
  testsupport::PostgresCluster& cluster = testsupport::sharedPostgresCluster();
  if (!cluster.ok()) GTEST_SKIP() << "no PostgreSQL cluster: " << cluster.error();
  const std::string name = cluster.newDatabase();
  ASSERT_FALSE(name.empty());
  const std::string uri = cluster.uri(name);
  sessionsEndInTheStore(uri, {"--db-password-file", cluster.passwordFile()}, SessionRows{"", &cluster, name});
}

}  // namespace
}  // namespace service
