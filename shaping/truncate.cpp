// Byte limit of a stored text, cut at a nearby space and marked with an ellipsis.
#include "shaping/truncate.h"

namespace shaping {

std::string truncate(std::string_view s, std::int64_t maxLen) {
  // A negative limit is outside the defined range; it behaves like a limit of 0.
  const std::int64_t limit = maxLen < 0 ? 0 : maxLen;
  if (static_cast<std::uint64_t>(limit) >= s.size()) return std::string(s);

  // Here limit < s.size(), so the window lies inside `s`.
  const std::string_view window = s.substr(0, static_cast<std::size_t>(limit));
  const std::size_t space = window.rfind(' ');
  std::size_t cut = window.size();
  if (space != std::string_view::npos && static_cast<std::int64_t>(space) > limit - 200) cut = space;

  std::string out;
  out.reserve(cut + 3);
  out.append(s.substr(0, cut));
  out.append("\xE2\x80\xA6");
  return out;
}

}  // namespace shaping
