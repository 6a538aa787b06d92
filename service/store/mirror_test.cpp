// Tests of mirrored files, revisions, retired memories and the window in time, on both stores
// (SQLite in memory, and a database of its own on the throw-away PostgreSQL cluster).
#include "service/store/mirror.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <thread>

#include "service/core/clock.h"
#include "service/store/both_stores_test_fixture.h"

namespace service {
namespace {

// A section as tolv-seed shapes one of a memory file: heading, an empty line, the text.
MirrorSection section(const std::string& heading, const std::string& text, const std::string& type = "observation") {
  MirrorSection s;
  s.heading = heading;
  s.content = heading + "\n\n" + text;
  s.type = type;
  s.tags = {"source:memory", "project:shop", "checkout"};
  s.confidence = 0.8;
  return s;
}

// The memory file checkout.md of the project shop, holding `sections`.
MirrorFile checkout(std::vector<MirrorSection> sections) {
  MirrorFile f;
  f.server = "dunmere-agent";
  f.kind = "memory";
  f.project = "shop";
  f.path = "-home-ann-Code-shop/memory/checkout.md";
  f.tags = {"source:memory", "project:shop", "checkout"};
  f.sections = std::move(sections);
  return f;
}

// A memory as tolv-seed's remember call stores a section.
Memory imported(const MirrorSection& s) {
  Memory m;
  m.server = "dunmere-agent";
  m.type = s.type;
  m.content = s.content;
  m.tags = s.tags;
  m.project = "shop";
  m.confidence = s.confidence;
  return m;
}

class MirrorTest : public BothStoresTest {
 protected:
  MirrorFileResult mirror(const MirrorFile& file) {
    MirrorResult r = mirrorFiles(store, {file});
    EXPECT_EQ(r.error.message, "");
    if (r.files.size() != 1) return {};
    return r.files.front();
  }
  // The contents of the live memories, oldest first.
  std::vector<std::string> live() {
    ListResult listed = listMemories(store, {});
    EXPECT_EQ(listed.error.message, "");
    std::vector<std::string> out;
    for (auto it = listed.memories.rbegin(); it != listed.memories.rend(); ++it) out.push_back(it->memory.content);
    return out;
  }
  std::vector<std::int64_t> retiredIds() {
    ListFilter filter;
    filter.retired = RetiredMemories::only;
    std::vector<std::int64_t> out;
    for (const auto& row : listMemories(store, filter).memories) out.push_back(row.id);
    std::reverse(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> revisionTexts(std::int64_t id) {
    const RevisionsResult r = memoryRevisions(store, id);
    EXPECT_EQ(r.error.message, "");
    std::vector<std::string> out;
    for (const auto& revision : r.revisions) out.push_back(revision.content);
    return out;
  }
};

using Ids = std::vector<std::int64_t>;

// Each way a file can change between two mirrors, from the same first file: what the second
// mirror adds, updates and retires, and which memory each section then is (by the section of the
// first mirror whose memory it is, -1 for a new one).
TEST_P(MirrorTest, EachChangeOfAFileComesToItsMemories) {
  const std::vector<MirrorSection> first = {section("Retries", "Stripe retried a webhook after a timeout."),
                                            section("Note", "Keep the cart for a week."),
                                            section("Note", "Coupons stack once."),
                                            section("Refunds", "Refunds go through the ledger.")};
  static const struct {
    const char* name;
    std::vector<MirrorSection> second;
    std::vector<int> memoryOf;  // by section of the second mirror
    std::size_t added, updated, retired;
  } kCases[] = {
      {"unchanged", first, {0, 1, 2, 3}, 0, 0, 0},
      {"edited",
       {first[0], first[1], first[2], section("Refunds", "Refunds go through the new ledger.")},
       {0, 1, 2, 3},
       0,
       1,
       0},
      {"added",
       {first[0], first[1], first[2], first[3], section("Taxes", "VAT is added at checkout.")},
       {0, 1, 2, 3, -1},
       1,
       0,
       0},
      {"deleted", {first[0], first[2], first[3]}, {0, 2, 3}, 0, 0, 1},
      {"reordered same-heading sections", {first[0], first[2], first[1], first[3]}, {0, 2, 1, 3}, 0, 0, 0},
      {"one of two same headings edited",
       {first[0], first[1], section("Note", "Coupons stack twice."), first[3]},
       {0, 1, 2, 3},
       0,
       1,
       0},
      {"heading renamed",
       {section("Retry storms", "Stripe retried a webhook after a timeout."), first[1], first[2], first[3]},
       {-1, 1, 2, 3},
       1,
       0,
       1},
      {"a type drawn differently for the same text",
       {first[0], first[1], first[2],
        section("Refunds",
                "Refunds go "
                "through the ledger.",
                "decision")},
       {0, 1, 2, 3},
       0,
       0,
       0},
      {"emptied", {}, {}, 0, 0, 4},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    closeStore(store);
    SetUp();
    const MirrorFileResult before = mirror(checkout(first));
    ASSERT_EQ(before.added.size(), 4u);
    MirrorFile next = checkout(c.second);
    next.base = before.digest;
    const MirrorFileResult after = mirror(next);
    EXPECT_EQ(after.unchanged, std::string(c.name) == "unchanged" ||
                                   std::string(c.name) == "a type drawn differently for the same text");
    EXPECT_EQ(after.added.size(), c.added);
    EXPECT_EQ(after.updated.size(), c.updated);
    EXPECT_EQ(after.retired.size(), c.retired);
    ASSERT_EQ(after.ids.size(), c.second.size());
    for (std::size_t i = 0; i < c.second.size(); ++i) {
      SCOPED_TRACE(i);
      if (c.memoryOf[i] >= 0) {
        EXPECT_EQ(after.ids[i], before.ids[static_cast<std::size_t>(c.memoryOf[i])]);
      }
      const GetResult got = getMemory(store, after.ids[i]);
      ASSERT_TRUE(got.memory);
      EXPECT_EQ(got.memory->memory.content, c.second[i].content);
      EXPECT_FALSE(got.memory->retiredAt);
    }
    // One live memory per text of the file, whatever came before.
    std::vector<std::string> expected;
    for (const auto& s : c.second) expected.push_back(s.content);
    std::vector<std::string> held = live();
    std::sort(expected.begin(), expected.end());
    std::sort(held.begin(), held.end());
    EXPECT_EQ(held, expected);
    Ids retired = after.retired;
    std::sort(retired.begin(), retired.end());
    EXPECT_EQ(retiredIds(), retired);
    for (const std::int64_t id : after.updated) EXPECT_EQ(revisionTexts(id).size(), 1u);
  }
}

TEST_P(MirrorTest, AnEditKeepsTheOldTextAsARevisionAndAPossibleType) {
  MirrorSection retries = section("Retries", "Stripe retried a webhook after a timeout.", "bug");
  const MirrorFileResult first = mirror(checkout({retries}));
  const std::int64_t id = first.ids.at(0);
  const std::string storedAt = getMemory(store, id).memory->storedAt;
  // The keywords of the new text can give the stored type: it stays, though another was drawn.
  MirrorSection edited = section("Retries", "Stripe retried a webhook after a timeout; we fixed the bug.", "decision");
  edited.types = {"bug", "decision"};
  MirrorFileResult second = mirror(checkout({edited}));
  EXPECT_EQ(second.updated, Ids{id});
  GetResult got = getMemory(store, id);
  EXPECT_EQ(got.memory->memory.content, edited.content);
  EXPECT_EQ(got.memory->memory.type, "bug");
  EXPECT_EQ(got.memory->storedAt, storedAt);
  EXPECT_GE(got.memory->updatedAt, storedAt);
  // Keywords that cannot give it: the drawn one.
  MirrorSection again = section("Retries", "We decided to drop retries.", "decision");
  again.types = {"decision"};
  mirror(checkout({again}));
  EXPECT_EQ(getMemory(store, id).memory->memory.type, "decision");
  EXPECT_EQ(revisionTexts(id), (std::vector<std::string>{edited.content, retries.content})) << "newest first";
  const RevisionsResult revisions = memoryRevisions(store, id);
  EXPECT_EQ(revisions.revisions.back().type, "bug");
  EXPECT_EQ(revisions.revisions.back().updatedAt, storedAt);
  EXPECT_EQ(memoryRevisions(store, 999).error.code, StoreCode::notFound);
  // Forgotten, the memory takes its revisions with it; the file holds it no more.
  ASSERT_TRUE(forgetMemory(store, id).error.empty());
  EXPECT_EQ(memoryRevisions(store, id).error.code, StoreCode::notFound);
}

TEST_P(MirrorTest, AnImportFollowedByAMirrorLeavesOneLiveMemoryPerSection) {
  const MirrorSection retries = section("Retries", "Stripe retried a webhook after a timeout.");
  const MirrorSection refunds = section("Refunds", "Refunds go through the ledger.");
  const MirrorSection gone = section("Coupons", "Coupons stack once.");
  // tolv-seed imported the file as it was: retries, refunds as it read then, and a section since deleted.
  const std::int64_t importedRetries = rememberMemory(store, imported(retries)).id;
  const std::int64_t importedRefunds =
      rememberMemory(store, imported(section("Refunds", "Refunds went through the old ledger."))).id;
  const std::int64_t importedGone = rememberMemory(store, imported(gone)).id;
  // Memories of other files, and the project's MEMORY.md (no file-name tag), stay as they are.
  Memory other = imported(section("Deploys", "Deploys run at noon."));
  other.tags = {"source:memory", "project:shop", "deploys"};
  const std::int64_t otherId = rememberMemory(store, other).id;
  Memory index = imported(section("Index", "See checkout.md."));
  index.tags = {"source:memory", "project:shop"};
  const std::int64_t indexId = rememberMemory(store, index).id;

  const MirrorFileResult r = mirror(checkout({retries, refunds}));
  EXPECT_EQ(r.ids, (Ids{importedRetries, importedRefunds})) << "adopted by text, then by heading";
  EXPECT_EQ(r.adopted, (Ids{importedRetries, importedRefunds}));
  EXPECT_EQ(r.updated, Ids{importedRefunds});
  EXPECT_TRUE(r.added.empty());
  EXPECT_EQ(r.retired, Ids{importedGone});
  EXPECT_EQ(getMemory(store, importedRefunds).memory->memory.content, refunds.content);
  EXPECT_FALSE(getMemory(store, otherId).memory->retiredAt);
  EXPECT_FALSE(getMemory(store, indexId).memory->retiredAt);

  // The file edited, imported again (the new text stored beside the old), then mirrored: the
  // section's memory takes the text in place, the import's copy retires.
  const MirrorSection edited = section("Refunds", "Refunds go through the new ledger.");
  const InsertResult again = rememberMemory(store, imported(edited));
  ASSERT_FALSE(again.duplicate);
  EXPECT_TRUE(rememberMemory(store, imported(retries)).duplicate) << "an unchanged section stays one memory";
  MirrorFile next = checkout({retries, edited});
  next.base = r.digest;
  const MirrorFileResult second = mirror(next);
  EXPECT_EQ(second.ids, (Ids{importedRetries, importedRefunds}));
  EXPECT_EQ(second.updated, Ids{importedRefunds});
  EXPECT_EQ(second.merged, Ids{again.id});
  EXPECT_TRUE(second.retired.empty());
  EXPECT_TRUE(getMemory(store, again.id).memory->retiredAt);
  std::vector<std::string> held = live();
  EXPECT_EQ(std::count(held.begin(), held.end(), edited.content), 1);
  EXPECT_EQ(std::count(held.begin(), held.end(), retries.content), 1);
  EXPECT_EQ(held.size(), 4u) << "the two sections, the other file's and MEMORY.md's";
}

TEST_P(MirrorTest, ARetiredMemoryIsHiddenUntilRestored) {
  const MirrorSection retries = section("Retries", "Stripe retried a webhook after a timeout.");
  const MirrorSection refunds = section("Refunds", "Refunds go through the ledger.");
  const MirrorFileResult first = mirror(checkout({retries, refunds}));
  const std::int64_t id = first.ids.at(1);
  ASSERT_EQ(mirror(checkout({retries})).retired, Ids{id});
  const GetResult got = getMemory(store, id);
  ASSERT_TRUE(got.memory);
  EXPECT_TRUE(got.memory->retiredAt) << "read by its id, with the time it retired";
  EXPECT_TRUE(searchMemories(store, {"ledger", {}, {}, {}, 10}).hits.empty());
  EXPECT_EQ(live(), std::vector<std::string>{retries.content});
  ListFilter all;
  all.retired = RetiredMemories::included;
  EXPECT_EQ(listMemories(store, all).memories.size(), 2u);
  // The same text remembered again is a new live memory beside the retired one.
  const InsertResult anew = rememberMemory(store, imported(refunds));
  EXPECT_FALSE(anew.duplicate);
  EXPECT_NE(anew.id, id);
  const RestoreResult refused = restoreMemory(store, id);
  EXPECT_EQ(refused.error.code, StoreCode::conflict);
  EXPECT_EQ(refused.conflictId, anew.id);
  ASSERT_TRUE(forgetMemory(store, anew.id).error.empty());
  const RestoreResult restored = restoreMemory(store, id);
  EXPECT_EQ(restored.error.message, "");
  EXPECT_TRUE(restored.restored);
  EXPECT_FALSE(restoreMemory(store, id).restored) << "live already";
  EXPECT_EQ(restoreMemory(store, 999).error.code, StoreCode::notFound);
  EXPECT_EQ(searchMemories(store, {"ledger", {}, {}, {}, 10}).hits.size(), 1u) << "indexed again";
  // Restored by hand, it stays live while the file does not change; the file's next change
  // retires it again, and once the section is back in the file its memory comes back with it.
  EXPECT_TRUE(mirror(checkout({retries})).unchanged);
  EXPECT_FALSE(getMemory(store, id).memory->retiredAt);
  const MirrorFileResult taxes = mirror(checkout({retries, section("Taxes", "VAT is added at checkout.")}));
  EXPECT_EQ(taxes.retired, Ids{id});
  const MirrorFileResult back = mirror(checkout({retries, refunds}));
  EXPECT_EQ(back.restored, Ids{id});
  EXPECT_EQ(back.retired, Ids{taxes.ids.at(1)});
  EXPECT_EQ(back.ids, (Ids{first.ids.at(0), id}));
}

TEST_P(MirrorTest, AStaleBaseIsRefusedWithNothingWritten) {
  const MirrorSection retries = section("Retries", "Stripe retried a webhook after a timeout.");
  MirrorFile file = checkout({retries});
  file.base = "";
  const MirrorFileResult first = mirror(file);
  // Two mirrors from the same base: the first wins, the second is told what is stored now.
  MirrorFile a = checkout({retries, section("Refunds", "Refunds go through the ledger.")});
  MirrorFile b = checkout({section("Retries", "Stripe stopped retrying.")});
  a.base = first.digest;
  b.base = first.digest;
  const MirrorResult won = mirrorFiles(store, {a});
  ASSERT_EQ(won.error.message, "");
  const MirrorResult lost = mirrorFiles(store, {b});
  EXPECT_EQ(lost.error.code, StoreCode::conflict);
  EXPECT_EQ(lost.currentDigest, won.files.at(0).digest);
  EXPECT_TRUE(lost.files.empty());
  EXPECT_EQ(live().size(), 2u);
  EXPECT_EQ(getMemory(store, first.ids.at(0)).memory->memory.content, retries.content);
  // A base of "" is a file never mirrored.
  MirrorFile fresh = checkout({retries});
  fresh.base = "";
  EXPECT_EQ(mirrorFiles(store, {fresh}).error.code, StoreCode::conflict);
}

TEST_P(MirrorTest, MirrorsOfOneFileAtOnceApplyOneAtATimeOrAreRefused) {
  const MirrorFileResult first = mirror(checkout({section("Retries", "Stripe retried a webhook.")}));
  constexpr int kMirrors = 8;
  std::vector<std::future<MirrorResult>> running;
  for (int i = 0; i < kMirrors; ++i) {
    MirrorFile f = checkout({section("Retries", "Stripe retried a webhook, take " + std::to_string(i) + ".")});
    f.base = first.digest;
    running.push_back(std::async(std::launch::async, [this, f] { return mirrorFiles(store, {f}); }));
  }
  int won = 0;
  for (auto& r : running) {
    const MirrorResult result = r.get();
    if (result.error.empty()) {
      ++won;
    } else {
      EXPECT_EQ(result.error.code, StoreCode::conflict) << result.error.message;
    }
  }
  EXPECT_EQ(won, 1) << "one wins whole, every other is told";
  EXPECT_EQ(live().size(), 1u);
  EXPECT_EQ(revisionTexts(first.ids.at(0)).size(), 1u);
}

TEST_P(MirrorTest, RefusesWhatIsNoFile) {
  static const struct {
    const char* name;
    void (*change)(MirrorFile&);
    const char* message;
  } kCases[] = {
      {"kind", [](MirrorFile& f) { f.kind = "notes"; }, "\"kind\" must be one of"},
      {"control character", [](MirrorFile& f) { f.project = "sh\nop"; }, "control characters"},
      {"server", [](MirrorFile& f) { f.server = ""; }, "\"server\" is empty"},
      {"climbs", [](MirrorFile& f) { f.path = "memory/../../etc/passwd"; }, "climb out of its root"},
      {"absolute", [](MirrorFile& f) { f.path = "/etc/passwd"; }, "not absolute"},
      {"dot element", [](MirrorFile& f) { f.path = "a/./b.md"; }, "\".\" elements"},
      {"empty element", [](MirrorFile& f) { f.path = "a//b.md"; }, "empty"},
      {"not UTF-8", [](MirrorFile& f) { f.path = "a\xff.md"; }, "UTF-8"},
      {"empty section", [](MirrorFile& f) { f.sections[0].content.clear(); }, "\"content\" is empty"},
      {"type", [](MirrorFile& f) { f.sections[0].type = "note"; }, "\"type\" must be one of"},
      {"heading", [](MirrorFile& f) { f.sections[0].heading = "two\nlines"; }, "one line"},
      {"confidence", [](MirrorFile& f) { f.sections[0].confidence = 2; }, "confidence"},
  };
  const std::int64_t before = rememberMemory(store, imported(section("Retries", "Kept."))).id;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MirrorFile bad = checkout({section("Retries", "Stripe retried."), section("Refunds", "Ledger.")});
    c.change(bad);
    const MirrorResult r = mirrorFiles(store, {checkout({section("Taxes", "VAT.")}), bad});
    EXPECT_EQ(r.error.code, StoreCode::badInput);
    EXPECT_NE(r.error.message.find(c.message), std::string::npos) << r.error.message;
    EXPECT_EQ(r.error.message.rfind("file 2: ", 0), 0u) << r.error.message;
  }
  const MirrorFile twice = checkout({section("Taxes", "VAT.")});
  EXPECT_EQ(mirrorFiles(store, {twice, twice}).error.code, StoreCode::badInput);
  EXPECT_EQ(live(), std::vector<std::string>{"Retries\n\nKept."}) << "nothing was written";
  EXPECT_FALSE(getMemory(store, before).memory->retiredAt);
}

TEST_P(MirrorTest, ASectionsCredentialsAreMaskedOrTheMirrorRefused) {
  const MirrorSection deploy = section("Deploys", "The deploy user is AKIAIOSFODNN7EXAMPLE on staging.");
  const MirrorFileResult r = mirror(checkout({deploy}));
  EXPECT_EQ(r.masked, 1u);
  const std::string stored = getMemory(store, r.ids.at(0)).memory->memory.content;
  EXPECT_EQ(stored.find("AKIAIOSFODNN7EXAMPLE"), std::string::npos) << stored;
  EXPECT_TRUE(mirror(checkout({deploy})).unchanged) << "the same file mirrors as unchanged";
  if (isPostgres()) return;  // the policy is the store's, the same on both
  Store refusing;
  StoreSettings settings;
  settings.secrets = SecretPolicy::refuse;
  ASSERT_EQ(openStore(refusing, ":memory:", OpenMode::readWrite, settings), "");
  const MirrorResult refused = mirrorFiles(refusing, {checkout({section("Taxes", "VAT."), deploy})});
  EXPECT_EQ(refused.error.code, StoreCode::badInput);
  EXPECT_EQ(refused.error.message.rfind("file 1: section 2: ", 0), 0u) << refused.error.message;
  EXPECT_EQ(refused.error.message.find("AKIAIOSFODNN7EXAMPLE"), std::string::npos);
  EXPECT_TRUE(listMemories(refusing, {}).memories.empty());
}

TEST_P(MirrorTest, UpdatedTimesBoundListingsAndSearches) {
  Memory old = imported(section("Deploys", "Deploys run at noon."));
  ASSERT_EQ(insertMemory(store, old, "2025-01-10T08:00:00.000Z").error.message, "");
  Memory recent = imported(section("Deploy freeze", "No deploys in December."));
  ASSERT_EQ(insertMemory(store, recent, "2025-03-01T08:00:00.000Z").error.message, "");
  const std::string now = currentTimestamp();
  static const struct {
    std::optional<std::string> since, until;
    std::vector<std::string> headings;  // newest first
  } kCases[] = {
      {std::nullopt, std::nullopt, {"Deploy freeze", "Deploys"}},
      {"2025-02-01T00:00:00.000Z", std::nullopt, {"Deploy freeze"}},
      {std::nullopt, "2025-02-01T00:00:00.000Z", {"Deploys"}},
      {"2025-01-10T08:00:00.000Z", "2025-03-01T08:00:00.000Z", {"Deploys"}},
      {"2025-04-01T00:00:00.000Z", std::nullopt, {}},
  };
  for (const auto& c : kCases) {
    ListFilter list;
    list.since = c.since;
    list.until = c.until;
    SearchFilter search;
    search.query = "deploys";
    search.since = c.since;
    search.until = c.until;
    std::vector<std::string> listed;
    for (const auto& row : listMemories(store, list).memories) {
      listed.push_back(row.memory.content.substr(0, row.memory.content.find('\n')));
    }
    EXPECT_EQ(listed, c.headings);
    const SearchResult found = searchMemories(store, search);
    ASSERT_EQ(found.error.message, "");
    EXPECT_EQ(found.hits.size(), c.headings.size());
  }
  // A change moves the updated time, not the stored one.
  const std::int64_t id = listMemories(store, {}).memories.back().id;
  MemoryChange change;
  change.content = "Deploys\n\nDeploys run at one.";
  ASSERT_TRUE(updateMemory(store, id, change).error.empty());
  const GetResult got = getMemory(store, id);
  EXPECT_EQ(got.memory->storedAt, "2025-01-10T08:00:00.000Z");
  EXPECT_GE(got.memory->updatedAt, now);
  EXPECT_EQ(revisionTexts(id), std::vector<std::string>{"Deploys\n\nDeploys run at noon."});
  ListFilter since;
  since.since = now;
  EXPECT_EQ(listMemories(store, since).memories.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Stores, MirrorTest, ::testing::Values("sqlite", "postgres"),
                         [](const ::testing::TestParamInfo<std::string>& store) { return store.param; });

}  // namespace
}  // namespace service
