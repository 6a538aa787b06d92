// Tests of key comparison and key loading.
#include "service/core/key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/run_binary.h"

namespace service {
namespace {

TEST(ConstantTimeEquals, ComparesWholeTexts) {
  static const struct {
    const char* a;
    const char* b;
    bool equal;
  } kCases[] = {
      {"secret", "secret", true},  {"", "", true},
      {"secreT", "secret", false}, {"Secret", "secret", false},
      {"secre", "secret", false},  {"secret!", "secret", false},
      {"", "secret", false},       {"secret", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(constantTimeEquals(c.a, c.b), c.equal);
  }
}

TEST(ConstantTimeEquals, ByteAfterAnEmbeddedNulCounts) {
  EXPECT_FALSE(constantTimeEquals(std::string_view("ab\0c", 4), std::string_view("ab\0d", 4)));
  EXPECT_FALSE(constantTimeEquals(std::string_view("ab\0", 3), std::string_view("ab", 2)));
}

TEST(BearerMatches, AcceptsOnlyTheBearerSchemeWithTheExactKey) {
  static const struct {
    const char* header;
    bool accepted;
  } kCases[] = {
      {"Bearer k3y", true},   {"bearer k3y", true},
      {"BEARER  k3y", true},  {"Bearer k3y ", false},
      {"Bearer k3", false},   {"Bearer k3yy", false},
      {"Bearerk3y", false},   {"Basic k3y", false},
      {"k3y", false},         {"", false},
      {"Bearer ", false},     {" Bearer k3y", false},
      {"Bearer\tk3y", false}, {"Bearer K3Y", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(bearerMatches(c.header, "k3y"), c.accepted);
  }
  EXPECT_FALSE(bearerMatches("Bearer ", "")) << "an empty key never matches";
}

class KeyFileTest : public ::testing::Test {
 protected:
  std::string writeKeyFile(const std::string& content, mode_t mode) {
    dir.write("key", content);
    const std::string path = dir.path() + "/key";
    chmod(path.c_str(), mode);
    return path;
  }
  testsupport::TempDir dir;
};

TEST_F(KeyFileTest, TrimsOneLineEnd) {
  static const struct {
    const char* content;
    const char* key;
  } kCases[] = {
      {"s3cret-0f3a9c2e7b5d4a1f8e6c", "s3cret-0f3a9c2e7b5d4a1f8e6c"},
      {"s3cret-0f3a9c2e7b5d4a1f8e6c\n", "s3cret-0f3a9c2e7b5d4a1f8e6c"},
      {"s3cret-0f3a9c2e7b5d4a1f8e6c\r\n", "s3cret-0f3a9c2e7b5d4a1f8e6c"},
      {" s3 cret 0f3a9c2e7b5d4a1f8e6c \n", " s3 cret 0f3a9c2e7b5d4a1f8e6c "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.content);
    const KeyResult result = loadKey(nullptr, writeKeyFile(c.content, 0600));
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.key, c.key);
  }
}

// During a rotation the file holds two keys, one a line: both are the owner's.
TEST_F(KeyFileTest, TwoLinesAreTwoKeys) {
  static const struct {
    const char* content;
    std::vector<std::string> keys;
  } kCases[] = {
      {"s3cret-0f3a9c2e7b5d4a1f8e6c\n", {"s3cret-0f3a9c2e7b5d4a1f8e6c"}},
      {"old-0f3a9c2e7b5d4a1f8e6c9d\nnew-9d8c7b6a5f4e3d2c1b0a9f\n", {"old-0f3a9c2e7b5d4a1f8e6c9d", "new-9d8c7b6a5f4e3d2c1b0a9f"}},
      {"old-0f3a9c2e7b5d4a1f8e6c9d\r\nnew-9d8c7b6a5f4e3d2c1b0a9f", {"old-0f3a9c2e7b5d4a1f8e6c9d", "new-9d8c7b6a5f4e3d2c1b0a9f"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.content);
    const KeyResult result = loadKey(nullptr, writeKeyFile(c.content, 0600));
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.keys, c.keys);
    EXPECT_EQ(result.key, c.keys.front());
  }
}

TEST_F(KeyFileTest, RefusesUnsafeOrUnusableFiles) {
  static const struct {
    const char* content;
    mode_t mode;
    const char* errorPart;
  } kCases[] = {
      {"s3cret-0f3a9c2e7b5d4a1f8e6c\n", 0640, "accessible by group or others (run: chmod 600 "},
      {"s3cret-0f3a9c2e7b5d4a1f8e6c\n", 0604, "accessible by group or others"},
      {"s3cret-0f3a9c2e7b5d4a1f8e6c\n", 0620, "accessible by group or others"},
      {"", 0600, " is empty"},
      {"\n", 0600, " is empty"},
      {"s3cret-0f3a9c2e7b5d4a1f8e6c\n\n", 0600, "line 2 of key file "},
      {"s3cret-0f3a9c2e7b5d4a1f8e6c\nweak\n", 0600, "line 2 of key file "},
      {"a-0f3a9c2e7b5d4a1f8e6c9d\nb-0f3a9c2e7b5d4a1f8e6c9d\nc-0f3a9c2e7b5d4a1f8e6c9d\n", 0600, "holds more than 2 lines"},
      {"s3c\tret-0f3a9c2e7b5d4a1f8e6c", 0600, "holds a control character"},
      {"s3cret", 0600, "holds a key too weak to resist guessing (about "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.errorPart);
    const KeyResult result = loadKey("from-env", writeKeyFile(c.content, c.mode));
    EXPECT_NE(result.error.find(c.errorPart), std::string::npos) << result.error;
    EXPECT_EQ(result.key, "");
    EXPECT_EQ(result.error.find("s3c"), std::string::npos) << "the key must never appear in a message";
  }
}

TEST_F(KeyFileTest, MissingFileAndFolderAreRefused) {
  EXPECT_NE(loadKey(nullptr, dir.path() + "/absent").error.find("cannot open key file"), std::string::npos);
  dir.mkdir("folder");
  chmod((dir.path() + "/folder").c_str(), 0700);
  EXPECT_NE(loadKey(nullptr, dir.path() + "/folder").error.find("is not a regular file"), std::string::npos);
}

TEST_F(KeyFileTest, FileWinsOverEnvironment) {
  EXPECT_EQ(loadKey("from-env", writeKeyFile("from-file-0f3a9c2e7b5d4a1f8e6c\n", 0600)).key,
            "from-file-0f3a9c2e7b5d4a1f8e6c");
}

TEST(LoadKey, FromEnvironment) {
  const std::string strong = "k3y-0f3a9c2e7b5d4a1f8e6c3b2a";
  EXPECT_EQ(loadKey(strong.c_str(), "").key, strong);
  EXPECT_EQ(loadKey(strong.c_str(), "").error, "");
  EXPECT_EQ(loadKey(nullptr, "").error, "no API key: set TOLV_MEMORY_SERVICE_KEY or pass --key-file FILE");
  EXPECT_EQ(loadKey("", "").error, "no API key: set TOLV_MEMORY_SERVICE_KEY or pass --key-file FILE");
  const KeyResult withLineBreak = loadKey("k3y-0f3a9c2e7b5d4a1f8e6c3b2a\n", "");
  EXPECT_EQ(withLineBreak.error, "TOLV_MEMORY_SERVICE_KEY holds a control character");
  EXPECT_EQ(withLineBreak.key, "");
}

// A key short enough to be found by trying is refused at start, with how to make a strong one.
TEST(LoadKey, RefusesKeysTooWeakToResistGuessing) {
  static const struct {
    const char* key;
    bool accepted;
  } kCases[] = {
      {"7", false},
      {"4711", false},
      {"correct-horse", false},
      {"83920174655018392047561283940175620394", false},         // 38 digits: 126 bits
      {"839201746550183920475612839401756203948", true},         // 39 digits: 129 bits
      {"123456789012345678901234567890123456789012345678901234567890", false},  // a run repeated
      {"0f3a9c2e7b5d4a1f8e6c3b2a9d7f5e4c", true},                // openssl rand -hex 16: 128 bits
      {"0f3a9c2e7b5d4a1f8e6c3b2a9d7f5e4c3b2a9d7f5e4c3b2a", true},  // openssl rand -hex 24
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"abababababababababababababababababababababababababababababababab", false},
      {"tmk_q3Xv9Lr2Kp8Wn4Zt6Yb1Hc5Jd7Fg0Ms3Ql9Ve2Ua8", true},  // a member key's form
      {"Kq8vN2rT5wY9zB4mF7hJ3pL6", true},                        // 24 of base64url: 144 bits
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.key);
    const KeyResult result = loadKey(c.key, "");
    if (c.accepted) {
      EXPECT_EQ(result.error, "");
    } else {
      EXPECT_NE(result.error.find("too weak to resist guessing"), std::string::npos) << result.error;
      EXPECT_NE(result.error.find("openssl rand -hex 24"), std::string::npos);
      EXPECT_EQ(result.error.find(c.key), std::string::npos) << "the key is never shown";
      EXPECT_EQ(result.key, "");
    }
  }
}

}  // namespace
}  // namespace service
