// Tests of the database options and the members subcommands (on an SQLite file; the same
// calls on PostgreSQL are in the store's suite and tests/service).
#include "service/app/database.h"

#include "service/store/callers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <set>

#include "tests/support/run_binary.h"

namespace service {
namespace {

// What a members call wrote and returned.
struct MembersRun {
  // No path of runMembers returns -1, so a run that was not made cannot pass for one that was.
  int status = -1;
  std::string out;
  std::string err;
};

// Writing leaves the position at the end of the file. The rewind brings it back to the start, and
// C also requires such a step between writing to a stream and reading from it.
std::string readAll(std::FILE* file) {
  std::rewind(file);
  std::string text;
  char buffer[4096];
  for (std::size_t got = 0; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, got);
  return text;
}

// Calls runMembers in this process with temporary files in place of the standard streams, so a
// test can tell what went to which. tmpfile's files vanish when they are closed.
MembersRun members(const std::vector<std::string>& args) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  MembersRun run;
  run.status = runMembers(args, out, err);
  run.out = readAll(out);
  run.err = readAll(err);
  std::fclose(out);
  std::fclose(err);
  return run;
}

TEST(MemberKeys, AreLongRandomAndUrlSafe) {
  std::set<std::string> keys;
  for (int i = 0; i < 50; ++i) {
    const std::string key = newMemberKey();
    // 32 bytes at six bits a character need 43 characters, the last one holding just 4 bits.
    ASSERT_EQ(key.size(), kMemberKeyPrefix.size() + 43);
    EXPECT_TRUE(key.starts_with(kMemberKeyPrefix));
    // The search starts behind the prefix, so the alphabet is checked for the random part alone.
    EXPECT_EQ(key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_",
                                    kMemberKeyPrefix.size()),
              std::string::npos);
    // The set drops duplicates, so a repeated key would leave fewer than 50 entries at the end.
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), 50u);
}

TEST(MembersCommand, AddsListsAndRemovesAndTheKeyWorksUntilThen) {
  testsupport::TempDir dir;
  const std::string db = dir.path() + "/memories.db";
  const MembersRun added = members({"add", "ada", "--db", db});
  ASSERT_EQ(added.status, 0) << added.err;
  // The extra 1 is the newline after the key. Any other text on standard output would break piping
  // the key into a file.
  ASSERT_EQ(added.out.size(), kMemberKeyPrefix.size() + 43 + 1) << "the key alone, on one line";
  const std::string key = added.out.substr(0, added.out.size() - 1);
  EXPECT_EQ(added.err.find(key), std::string::npos) << "the key is printed once";
  EXPECT_NE(added.err.find("claude mcp add"), std::string::npos);

  // The status is 1 and not 2: the command line is good, and it is the store that turns the second
  // add down.
  EXPECT_EQ(members({"add", "ada", "--db", db}).status, 1) << "a name is taken once";
  const MembersRun listed = members({"list", "--db", db});
  EXPECT_EQ(listed.status, 0);
  EXPECT_TRUE(listed.out.starts_with("ada\tadded ")) << listed.out;
  EXPECT_EQ(listed.out.find(key), std::string::npos);
  {
    // The block ends this store's life before the remove calls below open the same file for
    // writing.
    Store store;
    ASSERT_EQ(openStore(store, db, OpenMode::readOnly), "");
    EXPECT_EQ(callerOfKey(store, "owner-key", key).caller, Caller::member("ada"));
    EXPECT_EQ(callerOfKey(store, "owner-key", "owner-key").caller, Caller::owner());
    // One character too many must already fail, which shows that the whole key counts and not just
    // its beginning.
    EXPECT_EQ(callerOfKey(store, "owner-key", key + "x").caller, Caller{});
    EXPECT_EQ(callerOfKey(store, "", "").caller, Caller{}) << "an empty key names no one";
  }
  EXPECT_EQ(members({"remove", "ada", "--db", db}).status, 0);
  // The first call took the member away, so the second finds no one and reports that with status
  // 1.
  EXPECT_EQ(members({"remove", "ada", "--db", db}).status, 1);
  Store store;
  ASSERT_EQ(openStore(store, db, OpenMode::readOnly), "");
  // The same key that named ada above names no one now, which shows that remove takes away access
  // and not just the entry in the list.
  EXPECT_EQ(callerOfKey(store, "owner-key", key).caller, Caller{});
}

TEST(MembersCommand, RefusesBadCommandLines) {
  // Each case stops before openStore, so no database is made, not even for x.db. In the fourth
  // case there are enough words, but "--db" stands where the name belongs. The message is a part
  // of the error text, not all of it.
  static const struct {
    std::vector<std::string> args;
    int status;
    const char* message;
  } kCases[] = {
      {{}, 2, "usage"},
      {{"rename", "ada"}, 2, "unknown members command"},
      {{"add"}, 2, "needs a NAME"},
      {{"add", "--db", "x.db"}, 2, "needs a NAME"},
      {{"add", "owner", "--db", ":memory:"}, 2, "a member's name"},
      {{"add", "a b", "--db", ":memory:"}, 2, "a member's name"},
      {{"list", "--bogus"}, 2, "unknown option --bogus"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    const MembersRun run = members(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}

TEST(PasswordFile, IsReadForItsOwnerOnlyAndNeverShown) {
  testsupport::TempDir dir;
  const std::string secret = "Sekret-Passw0rd";
  // 0400 is accepted because the owner's bits are not looked at. The file holding just "\n" is
  // empty once its line end is dropped. In the last case the escape \x01 ends before the P, which
  // is no hex digit.
  static const struct {
    const char* name;
    const char* content;
    mode_t mode;
    const char* error;  // "" when it is read
  } kCases[] = {
      {"plain", "Sekret-Passw0rd", 0600, ""},
      {"one line end", "Sekret-Passw0rd\n", 0400, ""},
      {"group may read", "Sekret-Passw0rd", 0640, "readable by its owner only"},
      {"empty", "\n", 0600, "is empty"},
      {"control character", "Sekret\x01Passw0rd", 0600, "control character"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.path() + "/" + c.name;
    // The file must exist before its mode is set, and chmod, unlike creating a file, is not
    // subject to the umask, so the mode is exactly the one in the table.
    dir.write(c.name, c.content);
    ::chmod(path.c_str(), c.mode);
    ServiceOptions options;
    // No server is needed: storeSettingsFrom looks at the form of the address and reads the file,
    // but connects to nothing.
    options.db = "postgresql://ada@db/memories";
    options.dbPasswordFile = path;
    const StoreSettingsResult result = storeSettingsFrom(options);
    if (std::string(c.error).empty()) {
      EXPECT_EQ(result.error, "");
      EXPECT_EQ(result.settings.password, secret);
    } else {
      EXPECT_NE(result.error.find(c.error), std::string::npos) << result.error;
      // Looks for the tail of the password because the control character splits the word in the
      // last case; the tail is in every refused file except the empty one.
      EXPECT_EQ(result.error.find("Passw0rd"), std::string::npos);
      EXPECT_EQ(result.settings.password, "");
    }
  }
  ServiceOptions sqlite;
  sqlite.db = dir.path() + "/memories.db";
  // The loop above has shown this file to be readable, so the refusal can come just from the
  // database being a file.
  sqlite.dbPasswordFile = dir.path() + "/plain";
  EXPECT_NE(storeSettingsFrom(sqlite).error.find("goes with a PostgreSQL"), std::string::npos);
  ServiceOptions replicaOfAFile;
  replicaOfAFile.db = dir.path() + "/memories.db";
  replicaOfAFile.dbReadReplicas = {"postgresql://ada@db-2/memories"};
  EXPECT_EQ(storeSettingsFrom(replicaOfAFile).error, "--db-read goes with a PostgreSQL --db (postgresql://…)");
  ServiceOptions withReplica;
  withReplica.db = "postgresql://ada@db/memories";
  withReplica.dbReadReplicas = {"postgresql://ada@db-2/memories"};
  EXPECT_EQ(storeSettingsFrom(withReplica).settings.readReplicas, withReplica.dbReadReplicas);
  ServiceOptions missing;
  missing.db = "postgres://db/x";
  missing.dbPasswordFile = dir.path() + "/absent";
  EXPECT_NE(storeSettingsFrom(missing).error.find("cannot read the password file"), std::string::npos);
}

}  // namespace
}  // namespace service
