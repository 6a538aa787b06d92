// The command-line parser, the help listing and the %q quoting they share.
//
// Written by hand: no option library speaks exactly this syntax (one or two leading hyphens,
// "-name value" for non-switches, the bare "0" octal prefix) with these exact messages.
#include "cmd/tolv-seed/options.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <utility>

namespace tolvseed {
namespace {

// Turns command-line arguments into an Options value and prints the matching help. One table,
// kOptionDefs, drives both: parseOptions looks up each name there, converts the value by its kind
// and stores it through a member pointer, while helpListing walks the same rows. Parsing stops at
// the first error and returns its message. quoteText makes values readable in those messages and
// in the listed defaults.
enum class Kind { text, toggle, number };

// Each row sets the one member pointer that fits its kind and leaves the others null. The code
// picks the pointer by kind without a null check, so a row whose kind and pointer disagree would
// break parsing.
struct OptionDef {
  const char* name;
  Kind kind;
  const char* help;
  std::string Options::*text = nullptr;
  bool Options::*toggle = nullptr;
  std::int64_t Options::*number = nullptr;
};

// The eleven options in byte order of their names, the order of the help listing.
const std::array<OptionDef, 11> kOptionDefs = {{
    {"agent", Kind::text, "Agent ID for attribution", &Options::agent},
    {"api", Kind::text, "MCP API base URL", &Options::apiURL},
    {"api-key", Kind::text, "MCP API key (Bearer token)", &Options::apiKey},
    {"claude-md", Kind::toggle, "Also import CLAUDE.md files", nullptr, &Options::claudeMd},
    {"code-path", Kind::text, "Override code root for CLAUDE.md scan (default: ~/Code)", &Options::codePath},
    {"dry-run", Kind::toggle, "Preview without storing", nullptr, &Options::dryRun},
    {"max-chars", Kind::number, "Max chars per section (embeddinggemma limit ~4000)", nullptr, nullptr,
     &Options::maxChars},
    {"memory-path", Kind::text, "Override memory scan path (default: ~/.claude/projects/*/memory/)",
     &Options::memoryPath},
    {"plan-path", Kind::text, "Override plan scan path (default: ~/Code/*/docs/plans/)", &Options::planPath},
    {"plans", Kind::toggle, "Also import plan documents", nullptr, &Options::plans},
    {"server", Kind::text, "MCP server ID", &Options::server},
}};

const OptionDef* findOption(std::string_view name) {
  for (const OptionDef& def : kOptionDefs) {
    if (name == def.name) return &def;
  }
  return nullptr;
}

/// The switch words: "1 t T TRUE true True" turn it on, "0 f F FALSE false False" off.
std::optional<bool> parseSwitch(std::string_view s) {
  static constexpr std::string_view kOn[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kOff[] = {"0", "f", "F", "FALSE", "false", "False"};
  // The words are compared exactly, so a spelling such as "tRUE" is in neither list and gives no
  // value.
  if (std::find(std::begin(kOn), std::end(kOn), s) != std::end(kOn)) return true;
  if (std::find(std::begin(kOff), std::end(kOff), s) != std::end(kOff)) return false;
  return std::nullopt;
}

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

/// Underscores stand only between digits, where a base prefix counts as a digit.
bool underscoresOK(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  std::size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    const char p = lowerAscii(s[1]);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      // Counting the prefix as a digit allows "0x_1F".
      saw = '0';
      hex = p == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    const char lc = lowerAscii(c);
    if ((c >= '0' && c <= '9') || (hex && lc >= 'a' && lc <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      // An underscore needs a digit right before it, which refuses "_1" and "1__0".
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  // An underscore at the very end, as in "1_", is refused here.
  return saw != '_';
}

enum class NumberError { none, parse, range };

/// Parses a signed 64-bit whole number with the base taken from its prefix.
NumberError parseWholeNumber(std::string_view s, std::int64_t* value) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // An empty text and a lone sign both end here, so s[0] below exists.
  if (s.empty()) return NumberError::parse;
  // Kept with its base prefix, because underscoresOK must see the prefix to accept an underscore
  // after it.
  const std::string_view unsignedText = s;

  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix needs at least one character after it. "0x" alone is therefore read as octal, where
    // "x" is no digit, and gives a parse error.
    const char p = s.size() >= 3 ? lowerAscii(s[1]) : '\0';
    if (p == 'b' || p == 'o' || p == 'x') {
      base = p == 'b' ? 2 : p == 'o' ? 8 : 16;
      s.remove_prefix(2);
    } else {
      // A leading 0 means octal: "010" is 8 and "08" is a parse error. For "0" alone nothing
      // remains, the loop is skipped and the value stays 0.
      base = 8;
      s.remove_prefix(1);
    }
  }

  // Every character is checked, also after the value has overflowed 64 unsigned bits: a text
  // that is not a whole number is a parse error however large its leading digits are.
  std::uint64_t n = 0;
  bool overflow = false;
  bool underscores = false;
  for (const char c : s) {
    unsigned digit = 0;
    const char lc = lowerAscii(c);
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (lc >= 'a' && lc <= 'z') {
      digit = static_cast<unsigned>(lc - 'a') + 10;
    } else {
      return NumberError::parse;
    }
    if (digit >= base) return NumberError::parse;
    // Tests before multiplying, since unsigned arithmetic would wrap silently. In base 10 with n =
    // 1844674407370955161, digit 5 still fits and gives the 64-bit maximum, while digit 6 lowers
    // the bound to 1844674407370955160 and counts as overflow.
    if (overflow || n > (UINT64_MAX - digit) / base) {
      overflow = true;
      continue;
    }
    n = n * base + digit;
  }
  // Checked before the overflow result, so a misplaced underscore is a parse error even in a
  // number that is too large.
  if (underscores && !underscoresOK(unsignedText)) return NumberError::parse;
  if (overflow) return NumberError::range;

  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  // The negative side reaches one further: 9223372036854775808 is out of range, but the same
  // digits after "-" are accepted.
  if (!negative && n >= kLimit) return NumberError::range;
  if (negative && n > kLimit) return NumberError::range;
  *value = negative ? static_cast<std::int64_t>(~n + 1) : static_cast<std::int64_t>(n);
  return NumberError::none;
}

ParseResult failure(std::string message) {
  ParseResult result;
  result.outcome = ParseOutcome::error;
  result.message = std::move(message);
  return result;
}

constexpr char kHexDigits[] = "0123456789abcdef";

void appendHexEscape(std::string* out, char prefix, std::uint32_t value, int digits) {
  out->push_back('\\');
  out->push_back(prefix);
  // Writes the highest digit first and keeps leading zeros. For 0xE9 with two digits the shifts
  // are 4 and 0, giving "e9".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out->push_back(kHexDigits[(value >> shift) & 0xF]);
}

// Both ends belong to the range.
struct CodePointRange {
  std::uint32_t first;
  std::uint32_t last;
};

// Non-printable code points from U+0080 up, generated by tools/gen_printable.py.
constexpr CodePointRange kNonPrintable[] = {
#include "cmd/tolv-seed/printable_table.inc"
};

bool isPrintable(std::uint32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  // The search needs the table sorted by first and free of overlaps. It finds the first range that
  // starts after cp, so the range just before it is the only one that can contain cp.
  const auto* it = std::upper_bound(std::begin(kNonPrintable), std::end(kNonPrintable), cp,
                                    [](std::uint32_t c, const CodePointRange& r) { return c < r.first; });
  if (it == std::begin(kNonPrintable)) return true;
  --it;
  return cp > it->last;
}

/// Decodes one UTF-8 sequence at the start of `s`; returns its length, or 0 when the first
/// byte does not begin a valid, shortest-form sequence of a code point outside the surrogates.
std::size_t decodeUtf8(std::string_view s, std::uint32_t* cp) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // The text must not be empty; quoteText calls this only while characters remain.
  const unsigned char b0 = byte(0);
  std::size_t len = 0;
  std::uint32_t min = 0;
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    min = 0x80;
    *cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    min = 0x800;
    *cp = b0 & 0x0Fu;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    min = 0x10000;
    *cp = b0 & 0x07u;
  } else {
    // Continuation bytes, 0xC0, 0xC1 and bytes above 0xF4 can't start a sequence.
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    *cp = (*cp << 6) | (byte(i) & 0x3Fu);
  }
  // The lead byte alone does not rule out bad values. E0 80 80 decodes to 0, below the three-byte
  // minimum, ED A0 80 gives the surrogate D800, and F4 90 80 80 gives 110000, past the last code
  // point.
  if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

ParseResult parseOptions(const std::vector<std::string>& args) {
  ParseResult result;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Parsing ends here without an error, and whatever follows is left unread, options included.
    if (arg.size() < 2 || arg[0] != '-') break;  // a positional argument or "-" alone
    std::size_t hyphens = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--"
      hyphens = 2;
    }
    std::string_view name = std::string_view(arg).substr(hyphens);
    // Refuses forms such as "---x" and "-=x", which leave no usable name.
    if (name.empty() || name[0] == '-' || name[0] == '=') return failure("bad flag syntax: " + arg);

    std::optional<std::string_view> value;
    // Splits at the first "=", so the value may contain more of them. "-agent=" carries an empty
    // value, which is not the same as having none.
    if (const std::size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    const OptionDef* def = findOption(name);
    if (def == nullptr) {
      // Reached only for names missing from the table. An error in an earlier argument is returned
      // before this one is looked at.
      if (name == "h" || name == "help") {
        ParseResult help;
        help.outcome = ParseOutcome::help;
        return help;
      }
      return failure("flag provided but not defined: -" + std::string(name));
    }

    if (def->kind == Kind::toggle) {
      if (!value) {
        // A switch never takes the next argument as its value. "-plans false" turns plans on, and
        // "false" then ends the parsing as a positional argument.
        result.options.*def->toggle = true;
        continue;
      }
      const std::optional<bool> on = parseSwitch(*value);
      if (!on) {
        return failure("invalid boolean value " + quoteText(*value) + " for -" + std::string(name) + ": parse error");
      }
      result.options.*def->toggle = *on;
      continue;
    }

    if (!value) {
      if (i + 1 == args.size()) return failure("flag needs an argument: -" + std::string(name));
      // The next argument is taken whatever it looks like, so "-agent -plans" sets the agent to
      // "-plans" and leaves plans untouched.
      value = args[++i];
    }
    if (def->kind == Kind::text) {
      // When an option is repeated, the last value replaces the earlier ones.
      result.options.*def->text = std::string(*value);
      continue;
    }
    std::int64_t number = 0;
    const NumberError error = parseWholeNumber(*value, &number);
    if (error != NumberError::none) {
      return failure("invalid value " + quoteText(*value) + " for flag -" + std::string(name) + ": " +
                     (error == NumberError::range ? "value out of range" : "parse error"));
    }
    result.options.*def->number = number;
  }
  return result;
}

std::string helpListing(std::string_view argv0) {
  // The defaults are read from a fresh Options, so the listing follows its initial values without
  // a second copy of them here.
  const Options defaults;
  std::string out = "Usage of " + std::string(argv0) + ":\n";
  for (const OptionDef& def : kOptionDefs) {
    out += "  -";
    out += def.name;
    if (def.kind == Kind::text) out += " string";
    if (def.kind == Kind::number) out += " int";
    out += "\n    \t";
    out += def.help;
    // Empty texts and zero numbers are listed without a default, and switches never show one.
    if (def.kind == Kind::text && !(defaults.*def.text).empty()) {
      out += " (default " + quoteText(defaults.*def.text) + ")";
    } else if (def.kind == Kind::number && defaults.*def.number != 0) {
      out += " (default " + std::to_string(defaults.*def.number) + ")";
    }
    out += "\n";
  }
  return out;
}

std::string quoteText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    std::uint32_t cp = 0;
    const std::size_t len = decodeUtf8(s, &cp);
    if (len == 0) {
      // Escapes a single byte and tries again at the next, so valid text after a bad byte is still
      // read correctly.
      appendHexEscape(&out, 'x', static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    if (cp == '"' || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (isPrintable(cp)) {
      // Copies the original bytes, so printable characters beyond ASCII stay as they were.
      out.append(s.substr(0, len));
    } else {
      switch (cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          // The width follows the value: control characters below 0x20 and 0x7F get two digits, as
          // in "\x7f", other code points up to FFFF get four, and larger ones eight.
          if (cp < 0x20 || cp == 0x7F) {
            appendHexEscape(&out, 'x', cp, 2);
          } else if (cp < 0x10000) {
            appendHexEscape(&out, 'u', cp, 4);
          } else {
            appendHexEscape(&out, 'U', cp, 8);
          }
      }
    }
    s.remove_prefix(len);
  }
  out.push_back('"');
  return out;
}

}  // namespace tolvseed
