// Fuzzes the option parser with argument vectors split at NUL bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tolv-seed/options.h"

// Checks what holds for any argument vector: an error has a known beginning, other outcomes have
// no message, a second parse agrees with the first, and each argument can be quoted.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  std::size_t start = 0;
  // The bound includes all.size(), so empty input gives one empty argument and a final NUL adds
  // one. "-a\0b" gives "-a", then "b". At most 64 arguments are taken.
  while (start <= all.size() && args.size() < 64) {
    const std::size_t nul = all.find('\0', start);
    args.emplace_back(all.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  const tolvseed::ParseResult r = tolvseed::parseOptions(args);
  if (r.outcome == tolvseed::ParseOutcome::error) {
    static const char* const kPrefixes[] = {"bad flag syntax: ", "flag provided but not defined: -",
                                            "flag needs an argument: -", "invalid value \"",
                                            "invalid boolean value \""};
    bool known = false;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    for (const char* p : kPrefixes) known = known || r.message.rfind(p, 0) == 0;
    if (!known) std::abort();
  } else if (!r.message.empty()) {
    std::abort();
  }
  // Parsing is a pure function of the arguments.
  const tolvseed::ParseResult again = tolvseed::parseOptions(args);
  if (again.outcome != r.outcome || again.message != r.message || again.options.maxChars != r.options.maxChars ||
      again.options.apiKey != r.options.apiKey) {
    std::abort();
  }
  // The quoted form of any argument is one line of printable text.
  for (const auto& a : args) {
    const std::string q = tolvseed::quoteText(a);
    // The length is tested as well because a lone quote is both front and back.
    if (q.size() < 2 || q.front() != '"' || q.back() != '"') std::abort();
    for (unsigned char c : q) {
      if (c < 0x20 || c == 0x7f) std::abort();
    }
  }
  return 0;
}
