// Tests of the command-line parser, the help listing and %q quoting.
#include "cmd/tolv-seed/options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/help_listing.h"

namespace tolvseed {
namespace {

// Renders all eleven fields as one line, so a single string comparison checks the whole record and
// a failure prints both records in full. A field added to Options has to be added here as well, or
// the table tests cannot notice a wrong value in it.
std::string describe(const Options& o) {
  // Texts are quoted so that an empty value, a trailing space or a control byte stays visible in a
  // failure message. The switches go through std::to_string and print as 0 or 1.
  return "api=" + quoteText(o.apiURL) + " api-key=" + quoteText(o.apiKey) + " server=" + quoteText(o.server) +
         " agent=" + quoteText(o.agent) + " dry-run=" + std::to_string(o.dryRun) + " plans=" + std::to_string(o.plans) +
         " claude-md=" + std::to_string(o.claudeMd) + " memory-path=" + quoteText(o.memoryPath) +
         " plan-path=" + quoteText(o.planPath) + " code-path=" + quoteText(o.codePath) +
         " max-chars=" + std::to_string(o.maxChars);
}

// Builds the trace label of a case. Quoting keeps an empty argument apart from no argument:
// {"-agent", ""} gives two quoted texts, while an empty list gives an empty label.
std::string joinArgs(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) s += quoteText(a) + " ";
  return s;
}

// Checks accepted command lines against a default record with a few edits, so a row also proves
// that the options it does not mention kept their defaults.
TEST(ParseOptionsTest, ValidCommandLines) {
  // Each row gives the changes from the defaults that the command line makes.
  static const struct {
    std::vector<std::string> args;
    // A lambda without captures converts to this plain function pointer. It edits a fresh default
    // record, and an empty body means that the arguments leave the defaults as they are.
    void (*expect)(Options*);
  } kCases[] = {
      {{}, [](Options*) {}},
      {{"-dry-run"}, [](Options* o) { o->dryRun = true; }},
      {{"--dry-run"}, [](Options* o) { o->dryRun = true; }},
      // A switch never takes the next argument; "false" is positional and ends parsing.
      {{"-dry-run", "false", "-plans"}, [](Options* o) { o->dryRun = true; }},
      // A text option takes the next argument even when it begins with a hyphen.
      {{"-api-key", "-dry-run"}, [](Options* o) { o->apiKey = "-dry-run"; }},
      {{"--api-key", "--", "-plans"},
       [](Options* o) {
         // The "--" is consumed here as the value of -api-key, so it does not end parsing and the
         // following -plans still takes effect.
         o->apiKey = "--";
         o->plans = true;
       }},
      {{"-max-chars", "-5"}, [](Options* o) { o->maxChars = -5; }},
      {{"x", "-dry-run"}, [](Options*) {}},
      {{"-plans", "--", "-dry-run"}, [](Options* o) { o->plans = true; }},
      {{"-plans", "-", "-dry-run"}, [](Options* o) { o->plans = true; }},
      {{"-plans", "", "-dry-run"}, [](Options* o) { o->plans = true; }},
      // Later names after the end of parsing are ignored, even unknown or malformed ones.
      {{"-plans", "stop", "-nope", "---x", "-max-chars=abc"}, [](Options* o) { o->plans = true; }},
      {{"-api-key=a", "-api-key", "b"}, [](Options* o) { o->apiKey = "b"; }},
      {{"-max-chars=1", "--max-chars", "2", "-dry-run", "-dry-run=false"}, [](Options* o) { o->maxChars = 2; }},
      {{"-api="}, [](Options* o) { o->apiURL = ""; }},
      {{"-server=", "-agent", ""},
       [](Options* o) {
         // An empty value counts as given and replaces the default, whether it comes after "=" or
         // as an argument of its own. Without these two lines the wanted record would still hold
         // "dunmere-agent" and "vessim".
         o->server = "";
         o->agent = "";
       }},
      {{"-api-key="}, [](Options*) {}},
      {{"-api-key=a=b"}, [](Options* o) { o->apiKey = "a=b"; }},
      {{"-api=http://127.0.0.1:1/x", "-server", "s", "-agent=a"},
       [](Options* o) {
         // The joined form "-api=..." and the split form "-server s" may be mixed freely on one
         // command line. The colons and slashes in the value have no meaning to the parser.
         o->apiURL = "http://127.0.0.1:1/x";
         o->server = "s";
         o->agent = "a";
       }},
      {{"-memory-path", "/m", "--plan-path=/p", "-code-path", "/c", "-claude-md", "-plans"},
       [](Options* o) {
         // The three path options take either form and either number of hyphens, and the two
         // switches after them are still reached because a path option consumes just one value.
         o->memoryPath = "/m";
         o->planPath = "/p";
         o->codePath = "/c";
         o->claudeMd = true;
         o->plans = true;
       }},
      {{"-dry-run=1"}, [](Options* o) { o->dryRun = true; }},
      {{"-dry-run=t"}, [](Options* o) { o->dryRun = true; }},
      {{"-dry-run=T"}, [](Options* o) { o->dryRun = true; }},
      {{"-dry-run=TRUE"}, [](Options* o) { o->dryRun = true; }},
      {{"-dry-run=true"}, [](Options* o) { o->dryRun = true; }},
      {{"-dry-run=True"}, [](Options* o) { o->dryRun = true; }},
      {{"-plans", "-plans=0"}, [](Options*) {}},
      {{"-plans", "-plans=f"}, [](Options*) {}},
      {{"-plans", "-plans=F"}, [](Options*) {}},
      {{"-plans", "-plans=FALSE"}, [](Options*) {}},
      {{"-plans", "-plans=false"}, [](Options*) {}},
      {{"-plans", "--plans=False"}, [](Options*) {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(joinArgs(c.args));
    const ParseResult r = parseOptions(c.args);
    EXPECT_EQ(r.outcome, ParseOutcome::run);
    // An accepted command line has to leave the message empty, since the text belongs to the error
    // outcome alone.
    EXPECT_EQ(r.message, "");
    // Starts from the initializers in Options, so changing a default there needs no change in this
    // table.
    Options want;
    c.expect(&want);
    // Comparing the rendered records stands in for an equality operator, which Options does not
    // define.
    EXPECT_EQ(describe(r.options), describe(want));
  }
}

// Pins the number syntax of -max-chars. A prefix picks the base, and a leading zero alone means
// octal, so "010" is 8 and "08" is a parse error. An underscore may stand between digits or right
// after a prefix: "0x_10" is 16, but "1__0" and "1_" are rejected.
TEST(ParseOptionsTest, WholeNumbers) {
  static const struct {
    const char* text;
    // Compared for accepted texts only; the 0 in the rejected rows just fills the column. The
    // accepted range is the full signed 64-bit one, so INT64_MIN passes although its magnitude is
    // one larger than INT64_MAX.
    std::int64_t value;
    const char* error;  // nullptr when the text is accepted
  } kCases[] = {
      {"0", 0, nullptr},
      {"3800", 3800, nullptr},
      {"010", 8, nullptr},
      {"0_7", 7, nullptr},
      {"00", 0, nullptr},
      {"0x10", 16, nullptr},
      {"0X1f", 31, nullptr},
      {"0o17", 15, nullptr},
      {"0O17", 15, nullptr},
      {"0b101", 5, nullptr},
      {"0B101", 5, nullptr},
      {"-0x10", -16, nullptr},
      {"+5", 5, nullptr},
      {"-0", 0, nullptr},
      {"1_000", 1000, nullptr},
      {"1_000_000", 1000000, nullptr},
      {"0x_10", 16, nullptr},
      {"0b_1_0", 2, nullptr},
      {"9223372036854775807", INT64_MAX, nullptr},
      {"-9223372036854775808", INT64_MIN, nullptr},
      {"0x7fffffffffffffff", INT64_MAX, nullptr},
      {"-0x8000000000000000", INT64_MIN, nullptr},
      {"9223372036854775808", 0, "value out of range"},
      {"-9223372036854775809", 0, "value out of range"},
      {"18446744073709551615", 0, "value out of range"},
      {"99999999999999999999999", 0, "value out of range"},
      {"0x8000000000000000", 0, "value out of range"},
      {"0x1ffffffffffffffff", 0, "value out of range"},
      {"0777777777777777777777777", 0, "value out of range"},
      {"0b11111111111111111111111111111111111111111111111111111111111111111", 0, "value out of range"},
      {"99_999_999_999_999_999_999", 0, "value out of range"},
      {"0x_1_ffff_ffff_ffff_ffff", 0, "value out of range"},
      {"-99999999999999999999", 0, "value out of range"},
      {"+99999999999999999999", 0, "value out of range"},
      // Too large, but not a whole number at all: the syntax counts first, however long the text.
      {"99999999999999999999x", 0, "parse error"},
      {"99999999999999999999_", 0, "parse error"},
      {"99999999999999999999__1", 0, "parse error"},
      {"99999999999999999999.5", 0, "parse error"},
      {"99999999999999999999 ", 0, "parse error"},
      {"0x1ffffffffffffffffz", 0, "parse error"},
      {"0x1ffffffffffffffff_", 0, "parse error"},
      {"0777777777777777777777779", 0, "parse error"},
      {"0b111111111111111111111111111111111111111111111111111111111111111112", 0, "parse error"},
      {"-99999999999999999999x", 0, "parse error"},
      {"9223372036854775808x", 0, "parse error"},
      {"abc", 0, "parse error"},
      {"", 0, "parse error"},
      {"+", 0, "parse error"},
      {"-", 0, "parse error"},
      {"+-5", 0, "parse error"},
      {" 5", 0, "parse error"},
      {"5 ", 0, "parse error"},
      {"1__0", 0, "parse error"},
      {"_1", 0, "parse error"},
      {"1_", 0, "parse error"},
      {"0_", 0, "parse error"},
      {"0x_", 0, "parse error"},
      {"0x", 0, "parse error"},
      {"0b", 0, "parse error"},
      {"08", 0, "parse error"},
      {"0b102", 0, "parse error"},
      {"0o8", 0, "parse error"},
      {"0xg", 0, "parse error"},
      {"12a", 0, "parse error"},
      {"1.5", 0, "parse error"},
      {"1e3", 0, "parse error"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // Runs each text in the joined form and again as a separate argument. Both have to agree, also
    // for texts such as "-0x10", which looks like an option, and "", which would end parsing if it
    // stood where an option is expected.
    for (const std::vector<std::string>& args : {std::vector<std::string>{std::string("-max-chars=") + c.text},
                                                 std::vector<std::string>{"-max-chars", c.text}}) {
      const ParseResult r = parseOptions(args);
      if (c.error == nullptr) {
        EXPECT_EQ(r.outcome, ParseOutcome::run);
        // Reads the one field under test; the table of valid command lines covers the effect on
        // the rest of the record.
        EXPECT_EQ(r.options.maxChars, c.value);
      } else {
        EXPECT_EQ(r.outcome, ParseOutcome::error);
        // The message quotes the text as typed, not a normalized number, so "1__0" appears with
        // both underscores. It is the same for both argument forms.
        EXPECT_EQ(r.message, "invalid value " + quoteText(c.text) + " for flag -max-chars: " + c.error);
      }
    }
  }
}

// Pins the exact message for each way parsing can fail. A malformed name is echoed whole, as in
// "---x", while a well-formed one is shown with a single hyphen and without its value:
// "--verbose=1" is reported as -verbose. Names are case-sensitive, so -Dry-run is unknown.
TEST(ParseOptionsTest, Errors) {
  static const struct {
    std::vector<std::string> args;
    // Whole numbers and switches use different wording: "invalid value ... for flag -max-chars"
    // but "invalid boolean value ... for -dry-run". Both are compared in full.
    const char* message;
  } kCases[] = {
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-="}, "bad flag syntax: -="},
      {{"---"}, "bad flag syntax: ---"},
      {{"---help"}, "bad flag syntax: ---help"},
      {{"-dry-run", "---dry-run"}, "bad flag syntax: ---dry-run"},
      {{"-verbose"}, "flag provided but not defined: -verbose"},
      {{"--verbose=1"}, "flag provided but not defined: -verbose"},
      {{"-Dry-run"}, "flag provided but not defined: -Dry-run"},
      {{"-H"}, "flag provided but not defined: -H"},
      {{"-helps"}, "flag provided but not defined: -helps"},
      {{"-api-key"}, "flag needs an argument: -api-key"},
      {{"-dry-run", "--max-chars"}, "flag needs an argument: -max-chars"},
      {{"-server"}, "flag needs an argument: -server"},
      {{"-max-chars=abc"}, "invalid value \"abc\" for flag -max-chars: parse error"},
      {{"-max-chars", "abc"}, "invalid value \"abc\" for flag -max-chars: parse error"},
      {{"-max-chars="}, "invalid value \"\" for flag -max-chars: parse error"},
      {{"-max-chars=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -max-chars: value out of range"},
      {{"-max-chars=\"\xff"}, "invalid value \"\\\"\\xff\" for flag -max-chars: parse error"},
      {{"-dry-run=yes"}, "invalid boolean value \"yes\" for -dry-run: parse error"},
      {{"--plans="}, "invalid boolean value \"\" for -plans: parse error"},
      {{"-claude-md=tRUE"}, "invalid boolean value \"tRUE\" for -claude-md: parse error"},
      {{"-dry-run= true"}, "invalid boolean value \" true\" for -dry-run: parse error"},
      {{"-dry-run=\t"}, "invalid boolean value \"\\t\" for -dry-run: parse error"},
      // The first error wins, and a later help request does not undo it.
      {{"-nope", "-h"}, "flag provided but not defined: -nope"},
      {{"-dry-run=no", "-max-chars=x"}, "invalid boolean value \"no\" for -dry-run: parse error"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(joinArgs(c.args));
    const ParseResult r = parseOptions(c.args);
    // Checked apart from the message, because a caller picks its action by the outcome and the
    // text alone would not show a wrong one.
    EXPECT_EQ(r.outcome, ParseOutcome::error);
    EXPECT_EQ(r.message, c.message);
  }
}

// A help request ends parsing at once: an unknown "-nope" or malformed "---" after it is not
// reported. A value attached to it, as in "-help=x", is accepted and has no effect.
TEST(ParseOptionsTest, HelpRequests) {
  static const std::vector<std::string> kCases[] = {
      {"-h"},
      {"--h"},
      {"-help"},
      {"--help"},
      {"-help=x"},
      {"-h=1"},
      {"--help="},
      {"-dry-run", "-h"},
      {"-api-key", "k", "--help"},
      {"-h", "-nope"},
      {"-h", "---"},
  };
  for (const auto& args : kCases) {
    SCOPED_TRACE(joinArgs(args));
    // Only the outcome is compared; these cases demand nothing of the options or the message that
    // come with a help result.
    EXPECT_EQ(parseOptions(args).outcome, ParseOutcome::help);
  }
  // The help names are not options: once parsing stopped they are plain ignored arguments.
  EXPECT_EQ(parseOptions({"x", "-h"}).outcome, ParseOutcome::run);
  // The "--" ends parsing before -h is looked at, so the program runs instead of showing help.
  EXPECT_EQ(parseOptions({"--", "-h"}).outcome, ParseOutcome::run);
  // A text option takes the next argument whatever it looks like, so this -h is stored as the key
  // and is not a help request.
  EXPECT_EQ(parseOptions({"-api-key", "-h"}).options.apiKey, "-h");
}

// Compares the whole listing with the text from the test support helper, so a changed default,
// option order or space shows up here.
TEST(HelpListingTest, ExactBytes) {
  const std::string want = testsupport::expectedHelpListing("./tolv-seed");
  EXPECT_EQ(helpListing("./tolv-seed"), want);
  // Calling rfind with position 0 can match at the very start only, which makes this a prefix
  // test; any other text gives npos, which is not 0.
  EXPECT_EQ(std::string(kDefaultApiURL).rfind("https://", 0), 0u);
  // Argument zero is shown exactly as invoked.
  EXPECT_EQ(helpListing("/usr/local/bin/my seed").substr(0, 31), "Usage of /usr/local/bin/my seed");
  // An empty name leaves the fixed text in place: "Usage of " is 9 bytes, and the colon and line
  // feed bring it to 11.
  EXPECT_EQ(helpListing("").substr(0, 11), "Usage of :\n");
}

TEST(QuoteTextTest, Escapes) {
  static const struct {
    // Ends at its first NUL byte, so a text with a NUL inside cannot be a row of this table.
    const char* in;
    const char* want;
  } kCases[] = {
      {"", "\"\""},
      {"vessim", "\"vessim\""},
      {"a \"b\" c\\d", "\"a \\\"b\\\" c\\\\d\""},
      {"'", "\"'\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {"\x01\x1f\x1b", "\"\\x01\\x1f\\x1b\""},
      {"\x7f", "\"\\x7f\""},
      {"~ ", "\"~ \""},
      // Bytes that are not valid UTF-8 are escaped one by one.
      {"\xff", "\"\\xff\""},
      {"a\xc3", "\"a\\xc3\""},
      {"\xe2\x82", "\"\\xe2\\x82\""},
      {"\xc0\xaf", "\"\\xc0\\xaf\""},                    // overlong "/"
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},           // a surrogate
      {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},  // above U+10FFFF
      {"\x80x", "\"\\x80x\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // U+FFFD itself is printable
      {"caf\xc3\xa9 \xe2\x80\x94 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe2\x80\x94 \xe6\x97\xa5\""},
      {"\xc2\x80", "\"\\u0080\""},  // C1 control
      {"\xc2\xa0", "\"\\u00a0\""},  // no-break space
      {"\xc2\xa1", "\"\xc2\xa1\""},
      {"\xc2\xad", "\"\\u00ad\""},                   // soft hyphen (format)
      {"\xe2\x80\xa8", "\"\\u2028\""},               // line separator
      {"\xe2\x80\x8b", "\"\\u200b\""},               // zero width space (format)
      {"\xe3\x80\x80", "\"\\u3000\""},               // ideographic space
      {"\xee\x80\x80", "\"\\ue000\""},               // private use
      {"\xef\xbb\xbf", "\"\\ufeff\""},               // byte-order mark
      {"\xcd\xb8", "\"\\u0378\""},                   // unassigned
      {"e\xcc\x81", "\"e\xcc\x81\""},                // combining mark
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji
      {"\xf0\x90\x80\x80", "\"\xf0\x90\x80\x80\""},  // U+10000
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},       // language tag
      {"\xf4\x8f\xbf\xbf", "\"\\U0010ffff\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quoteText(c.in), c.want);
  }
  // The explicit length 3 keeps the NUL and the "b" after it; built from the literal alone, the
  // string would end after "a".
  EXPECT_EQ(quoteText(std::string("a\0b", 3)), "\"a\\x00b\"");
}

}  // namespace
}  // namespace tolvseed
