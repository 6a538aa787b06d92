// Fuzzes truncate: the result never exceeds maxLen + 3 and is a prefix plus the ellipsis.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "shaping/truncate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes pick a limit from -512 to 65023, the rest is the text.
  const std::int64_t maxLen = static_cast<std::int64_t>(data[0] | (data[1] << 8)) - 512;
  const std::string_view s(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::string out = shaping::truncate(s, maxLen);
  const std::int64_t limit = maxLen < 0 ? 0 : maxLen;
  if (static_cast<std::int64_t>(s.size()) <= limit) {
    if (out != s) std::abort();
    return 0;
  }
  static constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
  if (static_cast<std::int64_t>(out.size()) > limit + 3) std::abort();
  if (out.size() < 3 || std::string_view(out).substr(out.size() - 3) != kEllipsis) std::abort();
  const std::string_view kept = std::string_view(out).substr(0, out.size() - 3);
  if (s.substr(0, kept.size()) != kept) std::abort();
  // Cut either at the limit or at a space in the last 199 bytes of the window.
  if (static_cast<std::int64_t>(kept.size()) != limit) {
    if (s[kept.size()] != ' ') std::abort();
    if (static_cast<std::int64_t>(kept.size()) <= limit - 200) std::abort();
    const std::string_view window = s.substr(0, static_cast<std::size_t>(limit));
    if (window.find(' ', kept.size() + 1) != std::string_view::npos) std::abort();
  }
  return 0;
}
