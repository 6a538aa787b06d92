// Fuzzes the file-name pattern matcher against properties that hold for every pattern.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cmd/tolv-seed/glob.h"

namespace {

// A pattern that matches exactly `name`: every byte escaped.
std::string literalPattern(std::string_view name) {
  std::string p;
  for (char c : name) {
    p += '\\';
    p += c;
  }
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = all.find('\0');
  const std::string_view pattern = all.substr(0, nul);
  const std::string_view name = nul == std::string_view::npos ? std::string_view() : all.substr(nul + 1);
  using tolvseed::MatchResult;
  using tolvseed::matchName;

  const MatchResult r = matchName(pattern, name);
  if (name.find('/') == std::string_view::npos) {
    if (matchName(literalPattern(name), name) != MatchResult::match) std::abort();
    if (matchName("*", name) != MatchResult::match) std::abort();
    // "*" followed by the pattern matches whatever the pattern matches.
    if (r == MatchResult::match && matchName("*" + std::string(pattern), name) != MatchResult::match) std::abort();
  }
  if (pattern.find_first_of("*?[\\") == std::string_view::npos) {
    const MatchResult expected = pattern == name ? MatchResult::match : MatchResult::noMatch;
    if (r != expected) std::abort();
  }
  // A malformed pattern is malformed whatever the name, and "*" never crosses a "/".
  if (r == MatchResult::malformed && matchName(pattern, "") != MatchResult::malformed) std::abort();
  if (name.find('/') != std::string_view::npos && matchName("*", name) == MatchResult::match) std::abort();
  return 0;
}
