// Tests of the one reading of memory:// URIs: only what memoryUri makes names a memory.
#include "service/mcp/memory_uri.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace service {
namespace {

TEST(MemoryUri, OnlyTheFormMemoryUriMakesNamesAMemory) {
  static const struct {
    const char* uri;
    std::optional<std::int64_t> id;
  } kCases[] = {
      {"memory://1", 1},
      {"memory://42", 42},
      {"memory://9223372036854775807", INT64_MAX},
      {"memory://9223372036854775808", std::nullopt},  // past the largest id
      {"memory://0", std::nullopt},
      {"memory://007", std::nullopt},  // a second name for memory 7
      {"memory://+7", std::nullopt},
      {"memory://-7", std::nullopt},
      {"memory:// 7", std::nullopt},
      {"memory://7 ", std::nullopt},
      {"memory://7/", std::nullopt},
      {"memory://7?x=1", std::nullopt},
      {"memory://7#top", std::nullopt},
      {"memory://", std::nullopt},
      {"memory://{id}", std::nullopt},
      {"MEMORY://7", std::nullopt},
      {"memory:7", std::nullopt},
      {"file:///memory/7", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(parseMemoryUri(c.uri), c.id);
    if (c.id) {
      EXPECT_EQ(memoryUri(*c.id), c.uri);
    }
  }
}

}  // namespace
}  // namespace service
