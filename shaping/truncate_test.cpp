// Tests of the byte limit and its cut at a space.
#include "shaping/truncate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace shaping {
namespace {

// Checks truncate on both sides of its limits: text size against maxLen, the distance of the last
// space, and extreme values of maxLen. Inputs are mostly runs of "x" with spaces at chosen
// positions, so the expected cut can be read from the row. The ellipsis comes on top of the limit:
// a text cut at 3800 bytes yields 3803.
const std::string kEllipsis = "\xE2\x80\xA6";

// `size` bytes of "x" with a space at each of `spaces`.
std::string textWithSpaces(std::size_t size, const std::vector<std::size_t>& spaces) {
  // Positions must be below size, as the indexing is unchecked.
  std::string s(size, 'x');
  for (std::size_t pos : spaces) s[pos] = ' ';
  return s;
}

TEST(Truncate, BoundaryCases) {
  // Places one two-byte character at 3799 and 3800, so a limit of 3800 falls between its bytes.
  // The expected text keeps the lead byte alone, because the limit counts bytes, not characters.
  std::string twoByte = textWithSpaces(5000, {});
  twoByte[3799] = '\xC3';
  twoByte[3800] = '\xA9';
  // The space must lie strictly beyond maxLen - 200. For 3800 that bound is 3600, so a space at
  // 3600 is ignored and one at 3601 is used. For 100 the bound is -100, so even a space at 0
  // counts and leaves just the ellipsis; for 200 it is 0, and a space at 0 no longer counts.
  static const struct {
    const char* name;
    std::string in;
    std::int64_t maxLen;
    std::string want;
  } kCases[] = {
      {"exactly the limit", textWithSpaces(3800, {10}), 3800, textWithSpaces(3800, {10})},
      {"one byte over, no space", textWithSpaces(3801, {}), 3800, std::string(3800, 'x') + kEllipsis},
      {"space at 3700", textWithSpaces(5000, {100, 3700, 3900}), 3800, textWithSpaces(3700, {100}) + kEllipsis},
      {"space at 3600", textWithSpaces(5000, {3600}), 3800, textWithSpaces(3800, {3600}) + kEllipsis},
      {"space at 3601", textWithSpaces(5000, {3600, 3601}), 3800, textWithSpaces(3601, {3600}) + kEllipsis},
      {"space at 3799", textWithSpaces(3801, {3799}), 3800, std::string(3799, 'x') + kEllipsis},
      {"space at 3800 not seen", textWithSpaces(5000, {3800}), 3800, std::string(3800, 'x') + kEllipsis},
      {"space at 3800 after 3700", textWithSpaces(5000, {3700, 3800}), 3800, std::string(3700, 'x') + kEllipsis},
      {"tab and line feed are no break", "x\tx\nx\rx\vx" + std::string(3800, 'x'), 3800,
       "x\tx\nx\rx\vx" + std::string(3791, 'x') + kEllipsis},
      {"two-byte character across the cut", twoByte, 3800, twoByte.substr(0, 3800) + kEllipsis},
      {"limit 100, space at 0", textWithSpaces(150, {0}), 100, kEllipsis},
      {"limit 100, no space", textWithSpaces(150, {}), 100, std::string(100, 'x') + kEllipsis},
      {"limit 100, space at 99", textWithSpaces(150, {99, 100}), 100, std::string(99, 'x') + kEllipsis},
      {"limit 200, space at 0", textWithSpaces(250, {0}), 200, std::string(200, 'x').replace(0, 1, " ") + kEllipsis},
      {"limit 200, space at 1", textWithSpaces(250, {1}), 200, "x" + kEllipsis},
      {"limit 1", "ab", 1, "a" + kEllipsis},
      {"limit 1, space at 0", " b", 1, kEllipsis},
      {"limit 0, empty", "", 0, ""},
      {"limit 0", "a", 0, kEllipsis},
      {"limit 0, space", " ", 0, kEllipsis},
      {"negative, empty", "", -1, ""},
      {"negative", "abc def", -1, kEllipsis},
      {"most negative", "abc def", std::numeric_limits<std::int64_t>::min(), kEllipsis},
      {"most negative, empty", "", std::numeric_limits<std::int64_t>::min(), ""},
      {"largest limit", "abc def", std::numeric_limits<std::int64_t>::max(), "abc def"},
      {"limit above the size", "abc def", 8, "abc def"},
  };
  for (const auto& c : kCases) {
    // Names the row on failure, as the long inputs are hard to tell apart.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(truncate(c.in, c.maxLen), c.want);
  }
}

}  // namespace
}  // namespace shaping
