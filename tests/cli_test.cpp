// End-to-end tests of the command line: help, parser errors, the key rule and start-up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/tolv-seed/build_config.h"
#include "tests/support/help_listing.h"
#include "tests/support/run_binary.h"

namespace {

using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::TempDir;
using tolvseed::kDefaultApiURL;
using tolvseed::kKeyPageURL;

// Runs the built program as a child process and compares its exit status, standard output and
// standard error with expected texts. The cases cover three outcomes: status 0 for help and dry
// runs, 1 when the key is missing, and 2 for a command line that does not parse. Help and parser
// errors are expected on standard error with nothing on standard output; the banner and the key
// rule are the reverse. The expected texts are put together once from shared constants, and the
// fixture supplies the environment for each run.
const std::string kBinary = TOLV_SEED_BINARY;

// The listing contains the name the program was started with, so the expected text depends on
// argv0.
std::string listing(const std::string& argv0) { return testsupport::expectedHelpListing(argv0); }

const std::string kBanner = "Tolvane Seed \xe2\x80\x94 MCP API Client\n" + std::string(55, '=') + "\n";
// Built from kBanner, which must stay defined above it: globals in one source file are initialized
// in order of definition.
const std::string kKeyRule =
    kBanner + "ERROR: -api-key is required (or use -dry-run)\n  Generate one at: " + kKeyPageURL + "\n";
// Just the beginning of the output, so tests compare it as a prefix.
const std::string kDryRunStart = kBanner + "[DRY RUN] \xe2\x80\x94 no data will be stored\nAPI: " + kDefaultApiURL +
                                 "\nServer: dunmere-agent | Agent: vessim\n";

// Brackets keep empty arguments visible in failure messages: {"-api-key", ""} prints as
// "[-api-key] [] ".
std::string joinArgs(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) s += "[" + a + "] ";
  return s;
}

// Every run gets an empty home folder, so discovery finds nothing and nothing is read.
class CliTest : public ::testing::Test {
 protected:
  // Tests that leave argv0 empty expect the path in kBinary to appear in the help text.
  RunResult run(const std::vector<std::string>& args, std::string argv0 = "") {
    RunOptions options;
    options.env = {"HOME=" + home_.path()};
    options.argv0 = std::move(argv0);
    options.timeoutSeconds = 60;
    return testsupport::runBinary(kBinary, args, options);
  }

  // GoogleTest creates a new fixture object for each test, so tests do not share this folder, but
  // the runs inside one test do.
  TempDir home_;
};

TEST_F(CliTest, KeyRuleEndsTheRun) {
  // Each row ends with an empty key and dry-run off, by different routes: an empty value counts as
  // no key, a later -dry-run=0 overrides an earlier -dry-run, and "--" ends the options.
  static const std::vector<std::string> kCases[] = {
      {},
      {"-api-key="},
      {"-api-key", ""},
      {"-server", "s", "-plans", "-claude-md"},
      // Parsing stops at the positional argument, so dry-run stays off.
      {"x", "-dry-run"},
      {"-dry-run=false"},
      {"-dry-run", "-dry-run=0"},
      {"--", "-dry-run"},
  };
  for (const auto& args : kCases) {
    SCOPED_TRACE(joinArgs(args));
    const RunResult r = run(args);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus, 1);
    // The whole output is compared, so nothing may be printed after the key message.
    EXPECT_EQ(r.out, kKeyRule);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(CliTest, HelpListing) {
  // Help wins wherever the parser meets it, with one dash or two; a value attached to it, as in
  // -help=x, makes no difference.
  static const std::vector<std::string> kCases[] = {
      {"-h"}, {"--h"}, {"-help"}, {"--help"}, {"-help=x"}, {"-h=1"}, {"-dry-run", "-h"}, {"-api-key", "k", "--help"},
  };
  for (const auto& args : kCases) {
    SCOPED_TRACE(joinArgs(args));
    const RunResult r = run(args);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.err, listing(kBinary));
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(CliTest, HelpNamesTheCommandAsInvoked) {
  // The name is expected exactly as given: the path is not shortened or normalized, and a space in
  // it is not quoted.
  for (const std::string argv0 : {"tolv-seed", "./bin/../tolv-seed", "my seed"}) {
    SCOPED_TRACE(argv0);
    const RunResult r = run({"-help"}, argv0);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.err, listing(argv0));
    EXPECT_EQ(r.out, "");
  }
  // A parser error prints its message first, then the same listing, again under the invoked name.
  const RunResult r = run({"-nope"}, "seed");
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_EQ(r.err, "flag provided but not defined: -nope\n" + listing("seed"));
}

TEST_F(CliTest, InvalidCommandLines) {
  // Messages name the option with one dash and without its value, so --verbose=1 is reported as
  // -verbose. The two range errors lie one step outside the signed 64-bit limits. The long
  // hexadecimal value is both too large and malformed, and the parse error takes precedence. A
  // line feed in a value is shown escaped.
  static const struct {
    std::vector<std::string> args;
    const char* message;
  } kCases[] = {
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-verbose"}, "flag provided but not defined: -verbose"},
      {{"--dry-run", "--verbose=1"}, "flag provided but not defined: -verbose"},
      {{"-api-key"}, "flag needs an argument: -api-key"},
      {{"-dry-run", "-max-chars"}, "flag needs an argument: -max-chars"},
      {{"-max-chars", "abc"}, "invalid value \"abc\" for flag -max-chars: parse error"},
      {{"-max-chars="}, "invalid value \"\" for flag -max-chars: parse error"},
      {{"-max-chars=08"}, "invalid value \"08\" for flag -max-chars: parse error"},
      {{"-max-chars=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -max-chars: value out of range"},
      {{"-max-chars=-9223372036854775809"},
       "invalid value \"-9223372036854775809\" for flag -max-chars: value out of range"},
      {{"-max-chars=0x1ffffffffffffffffz"}, "invalid value \"0x1ffffffffffffffffz\" for flag -max-chars: parse error"},
      {{"-dry-run=yes"}, "invalid boolean value \"yes\" for -dry-run: parse error"},
      {{"-plans=\n"}, "invalid boolean value \"\\n\" for -plans: parse error"},
      // Options before the error have no effect: no banner, no key rule, nothing on stdout.
      {{"-api-key=secret-key", "-dry-run", "-nope", "-h"}, "flag provided but not defined: -nope"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(joinArgs(c.args));
    const RunResult r = run(c.args);
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_EQ(r.err, std::string(c.message) + "\n" + listing(kBinary));
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(CliTest, DryRunStartsWithoutKey) {
  // Later options replace earlier ones, and an explicit empty value replaces the default, leaving
  // nothing after "API: ". The number row shows that hexadecimal and underscore forms are
  // accepted, unlike "08" above.
  static const struct {
    std::vector<std::string> args;
    std::string start;
  } kCases[] = {
      {{"-dry-run"}, kDryRunStart},
      {{"--dry-run=true"}, kDryRunStart},
      // A switch never takes the next argument: "false" ends parsing and dry-run stays on.
      {{"-dry-run", "false", "-plans"}, kDryRunStart},
      // With a key the run is still a dry run, and the key is never printed.
      {{"-api-key", "secret-key", "-dry-run"}, kDryRunStart},
      {{"-dry-run", "-max-chars", "0x10", "-max-chars=1_000"}, kDryRunStart},
      {{"-dry-run", "-api=", "-server=", "-agent", ""},
       kBanner + "[DRY RUN] \xe2\x80\x94 no data will be stored\nAPI: \nServer:  | Agent: \n"},
      {{"-dry-run", "-api", "http://127.0.0.1:9/mcp", "-server", "s1", "-agent=a1"},
       kBanner +
           "[DRY RUN] \xe2\x80\x94 no data will be stored\nAPI: http://127.0.0.1:9/mcp\nServer: s1 | Agent: a1\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(joinArgs(c.args));
    const RunResult r = run(c.args);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.err, "");
    // What follows the opening lines is left open here, apart from the two searches below.
    EXPECT_EQ(r.out.substr(0, c.start.size()), c.start);
    EXPECT_EQ(r.out.find("secret-key"), std::string::npos);
    // Applies to all rows, but matters most where -plans follows "false": parsing has already
    // stopped, so that option must have no effect.
    EXPECT_EQ(r.out.find("plan files"), std::string::npos);
  }
}

}  // namespace
