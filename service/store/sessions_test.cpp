// The sessions of the HTTP interfaces on both stores: found until their time, bounded as they
// are opened, ended by a sign-out, a retired key or the member's removal.
#include <gtest/gtest.h>

#include <set>

#include "service/store/both_stores_test_fixture.h"

namespace service {
namespace {

using SessionsTest = BothStoresTest;

constexpr std::int64_t kNow = 1'800'000'000;

PageSessionRecord pageSession(const std::string& token, const std::string& member, std::int64_t expiresAt,
                              const std::string& keyHash = "k") {
  return {sessionTokenHash(token), member, keyHash, false, expiresAt};
}

// The tokens of `tokens` whose sessions are found at `now`.
std::set<std::string> livePages(Store& store, const std::vector<std::string>& tokens, std::int64_t now = kNow) {
  std::set<std::string> live;
  for (const auto& token : tokens) {
    const PageSessionLookup found = findPageSession(store, sessionTokenHash(token), now);
    EXPECT_EQ(found.error.message, "");
    if (found.session) live.insert(token);
  }
  return live;
}

TEST_P(SessionsTest, APageSessionIsFoundUntilItsTimeAndUntilItsSignOut) {
  PageSessionRecord opened{sessionTokenHash("t1"), "ada", memberKeyHash("tmk_ada"), false, kNow + 100};
  ASSERT_EQ(openPageSession(store, opened, kNow, 10, 10).message, "");
  ASSERT_EQ(openPageSession(store, {sessionTokenHash("t2"), "owner", "", true, kNow + 100}, kNow, 10, 10).message,
            "");
  const PageSessionLookup found = findPageSession(store, sessionTokenHash("t1"), kNow + 99);
  ASSERT_TRUE(found.session);
  EXPECT_EQ(found.session->member, "ada");
  EXPECT_EQ(found.session->keyHash, memberKeyHash("tmk_ada"));
  EXPECT_FALSE(found.session->identity);
  EXPECT_EQ(found.session->expiresAt, kNow + 100);
  EXPECT_TRUE(findPageSession(store, sessionTokenHash("t2"), kNow).session->identity);
  EXPECT_FALSE(findPageSession(store, sessionTokenHash("t1"), kNow + 100).session) << "its time is up";
  EXPECT_FALSE(findPageSession(store, "t1", kNow).session) << "found by the token's hash only";
  EXPECT_EQ(endPageSession(store, sessionTokenHash("t2")).ended, 1);
  EXPECT_EQ(endPageSession(store, sessionTokenHash("t2")).ended, 0);
  EXPECT_EQ(livePages(store, {"t1", "t2"}), (std::set<std::string>{"t1"}));
}

// Each opening in turn, and the sessions left after it: the ones past their time first, then a
// member's own oldest past their bound (2), else the oldest of all past the bound (4).
TEST_P(SessionsTest, PageSessionsAreBoundedPerMemberAndInAll) {
  static const struct {
    const char* token;
    const char* member;
    std::int64_t expiresAt;
    std::int64_t now;
    std::set<std::string> left;
  } kSteps[] = {
      {"a1", "ada", kNow + 50, kNow, {"a1"}},
      {"a2", "ada", kNow + 100, kNow, {"a1", "a2"}},
      {"a3", "ada", kNow + 100, kNow, {"a2", "a3"}},              // ada's oldest goes
      {"b1", "bob", kNow + 100, kNow, {"a2", "a3", "b1"}},
      {"c1", "cy", kNow + 100, kNow, {"a2", "a3", "b1", "c1"}},
      {"d1", "dee", kNow + 100, kNow, {"a3", "b1", "c1", "d1"}},  // the oldest of all goes
      {"e1", "eve", kNow + 200, kNow + 100, {"e1"}},             // every other is past its time
  };
  std::vector<std::string> tokens;
  for (const auto& step : kSteps) tokens.push_back(step.token);
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.token);
    ASSERT_EQ(openPageSession(store, pageSession(step.token, step.member, step.expiresAt), step.now, 4, 2).message, "");
    EXPECT_EQ(livePages(store, tokens, step.now), step.left);
  }
}

TEST_P(SessionsTest, RetiringAKeyEndsTheSessionsItSignedIn) {
  ASSERT_EQ(openPageSession(store, pageSession("old1", "owner", kNow + 100, "old-key"), kNow, 10, 10).message, "");
  ASSERT_EQ(openPageSession(store, pageSession("old2", "owner", kNow + 100, "old-key"), kNow, 10, 10).message, "");
  ASSERT_EQ(openPageSession(store, pageSession("new", "owner", kNow + 100, "new-key"), kNow, 10, 10).message, "");
  EXPECT_EQ(endPageSessionsOfKey(store, "old-key").ended, 2);
  EXPECT_EQ(livePages(store, {"old1", "old2", "new"}), (std::set<std::string>{"new"}));
}

TEST_P(SessionsTest, RemovingAMemberEndsTheirSessions) {
  ASSERT_TRUE(addMember(store, "ada", memberKeyHash("tmk_ada")).done);
  ASSERT_EQ(openPageSession(store, pageSession("ada", "ada", kNow + 100), kNow, 10, 10).message, "");
  ASSERT_EQ(openPageSession(store, pageSession("owner", "owner", kNow + 100), kNow, 10, 10).message, "");
  ASSERT_EQ(openMcpSession(store, {sessionTokenHash("m-ada"), "ada", "{}", kNow}, 0, 10).message, "");
  ASSERT_EQ(openMcpSession(store, {sessionTokenHash("m-owner"), "owner", "{}", kNow}, 0, 10).message, "");
  ASSERT_TRUE(removeMember(store, "ada").done);
  EXPECT_EQ(livePages(store, {"ada", "owner"}), (std::set<std::string>{"owner"}));
  EXPECT_FALSE(useMcpSession(store, sessionTokenHash("m-ada"), "ada", kNow, 0, 0).session);
  EXPECT_TRUE(useMcpSession(store, sessionTokenHash("m-owner"), "owner", kNow, 0, 0).session);
}

TEST_P(SessionsTest, AnMcpSessionServesItsMemberUntilItIsIdleTooLong) {
  const std::string id = sessionTokenHash("s1");
  ASSERT_EQ(openMcpSession(store, {id, "ada", R"({"v":1})", kNow}, 0, 10).message, "");
  McpSessionLookup found = useMcpSession(store, id, "ada", kNow + 10, kNow - 100, kNow - 60);
  ASSERT_TRUE(found.session);
  EXPECT_EQ(found.session->state, R"({"v":1})");
  EXPECT_EQ(found.session->usedAt, kNow) << "used lately: not noted again";
  EXPECT_FALSE(useMcpSession(store, id, "bob", kNow + 10, 0, 0).session) << "another member's";
  // Used after a while: noted, and so kept past the idle time counted from its opening.
  EXPECT_EQ(useMcpSession(store, id, "ada", kNow + 100, 0, kNow + 50).session->usedAt, kNow + 100);
  EXPECT_TRUE(useMcpSession(store, id, "ada", kNow + 150, kNow + 50, 0).session);
  EXPECT_FALSE(useMcpSession(store, id, "ada", kNow + 150, kNow + 101, 0).session) << "idle too long";
  ASSERT_EQ(saveMcpSession(store, id, R"({"v":2})").error.message, "");
  EXPECT_EQ(useMcpSession(store, id, "ada", kNow, 0, 0).session->state, R"({"v":2})");
  EXPECT_EQ(endMcpSession(store, id, "bob").ended, 0) << "only its member ends it";
  EXPECT_EQ(endMcpSession(store, id, "ada").ended, 1);
  EXPECT_FALSE(useMcpSession(store, id, "ada", kNow, 0, 0).session);
}

TEST_P(SessionsTest, McpSessionsPastTheirBoundEndTheLeastRecentlyUsedAndTheIdleFirst) {
  const auto open = [&](const char* id, std::int64_t at, std::int64_t idleBefore) {
    ASSERT_EQ(openMcpSession(store, {sessionTokenHash(id), "ada", "{}", at}, idleBefore, 3).message, "");
  };
  const auto live = [&](std::initializer_list<const char*> ids) {
    std::set<std::string> found;
    for (const char* id : ids) {
      if (useMcpSession(store, sessionTokenHash(id), "ada", 0, 0, 0).session) found.insert(id);
    }
    return found;
  };
  open("s1", kNow, 0);
  open("s2", kNow + 1, 0);
  open("s3", kNow + 2, 0);
  ASSERT_TRUE(useMcpSession(store, sessionTokenHash("s1"), "ada", kNow + 3, 0, kNow + 3).session);  // noted
  open("s4", kNow + 4, 0);
  EXPECT_EQ(live({"s1", "s2", "s3", "s4"}), (std::set<std::string>{"s1", "s3", "s4"}));
  open("s5", kNow + 10, kNow + 4);  // s1 and s3 were last used before kNow + 4
  EXPECT_EQ(live({"s1", "s3", "s4", "s5"}), (std::set<std::string>{"s4", "s5"}));
}

TEST_P(SessionsTest, TheStoreIsAskedAndItsMemoriesCounted) {
  EXPECT_EQ(pingStore(store).message, "");
  EXPECT_EQ(totalMemories(store).count, 0);
  for (const char* content : {"first", "second"}) {
    Memory m;
    m.server = "server";
    m.type = "bug";
    m.content = content;
    m.confidence = 0.5;
    add(m);
  }
  const MemoryCount counted = totalMemories(store);
  EXPECT_EQ(counted.error.message, "");
  EXPECT_EQ(counted.count, 2);
  Store closed;
  EXPECT_EQ(pingStore(closed).code, StoreCode::failed);
}

INSTANTIATE_TEST_SUITE_P(Stores, SessionsTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& param) { return param.param; });

}  // namespace
}  // namespace service
