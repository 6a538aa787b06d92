// Tests of the start-up lines and the key rule.
#include "cmd/tolv-seed/startup.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "cmd/tolv-seed/build_config.h"

namespace tolvseed {
namespace {

// Runs printStartup on prepared options, captures its output through a temporary file and compares
// the whole text and the returned flag. This banner opens the expected output of every row, and a
// row adds only what follows it. A separate test checks that the two built-in addresses differ
// only in their path. The escaped bytes here are the UTF-8 form of the dash in the printed title.
const std::string kBanner = "Tolvane Seed \xe2\x80\x94 MCP API Client\n" + std::string(55, '=') + "\n";

/// Runs printStartup into a temporary file and returns what it wrote.
std::string startupOutput(const Options& options, bool* proceed) {
  std::FILE* f = std::tmpfile();
  // Returns without touching *proceed, so the caller's starting value remains.
  if (f == nullptr) {
    ADD_FAILURE() << "tmpfile failed";
    return "";
  }
  *proceed = printStartup(options, f);
  std::string text;
  // Switching one stream from writing to reading needs a reposition in between; this also flushes
  // the text and goes back to its start.
  std::rewind(f);
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  // Closing a tmpfile stream also deletes the file.
  std::fclose(f);
  return text;
}

TEST(PrintStartupTest, Lines) {
  static const struct {
    const char* name;
    // Changes a default Options for the row; a plain function pointer is enough because the
    // lambdas capture nothing.
    void (*set)(Options*);
    bool proceed;
    std::string rest;  // everything after the banner and the rule line
  } kCases[] = {
      {"no key", [](Options*) {}, false,
       std::string("ERROR: -api-key is required (or use -dry-run)\n  Generate one at: ") + kKeyPageURL + "\n"},
      {"key", [](Options* o) { o->apiKey = "secret-key"; }, true,
       std::string("API: ") + kDefaultApiURL + "\nServer: dunmere-agent | Agent: vessim\n"},
      {"dry run", [](Options* o) { o->dryRun = true; }, true,
       std::string("[DRY RUN] \xe2\x80\x94 no data will be stored\nAPI: ") + kDefaultApiURL +
           "\nServer: dunmere-agent | Agent: vessim\n"},
      {"dry run with key",
       [](Options* o) {
         o->dryRun = true;
         o->apiKey = "secret-key";
       },
       true,
       std::string("[DRY RUN] \xe2\x80\x94 no data will be stored\nAPI: ") + kDefaultApiURL +
           "\nServer: dunmere-agent | Agent: vessim\n"},
      {"explicitly empty values",
       [](Options* o) {
         // Needed because the key stays empty here, and without a dry run the output would end at
         // the error.
         o->dryRun = true;
         o->apiURL = "";
         o->server = "";
         o->agent = "";
       },
       true, "[DRY RUN] \xe2\x80\x94 no data will be stored\nAPI: \nServer:  | Agent: \n"},
      {"own values unchanged",
       [](Options* o) {
         o->apiKey = "k";
         o->apiURL = "http://127.0.0.1:9/x \"q\"";
         o->server = "s|t";
         o->agent = "\xc3\xa5";
       },
       true, "API: http://127.0.0.1:9/x \"q\"\nServer: s|t | Agent: \xc3\xa5\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Options options;
    c.set(&options);
    // Starts as the opposite of the expected flag, so the check fails if printStartup never set
    // it.
    bool proceed = !c.proceed;
    const std::string out = startupOutput(options, &proceed);
    EXPECT_EQ(proceed, c.proceed);
    EXPECT_EQ(out, kBanner + c.rest);
    // Keeps the key out of the output even if a row's expected text is edited to include it. The
    // row with key "k" is not covered by this search.
    EXPECT_EQ(out.find("secret-key"), std::string::npos);
  }
}

TEST(PrintStartupTest, KeyPageSharesTheServiceHost) {
  const std::string api = kDefaultApiURL;
  const std::string keys = kKeyPageURL;
  const std::string apiPath = "/api/v1/mcp";
  const std::string keyPath = "/admin/mcp/api-keys";
  // These must stop the test on failure: with a shorter address the unsigned subtraction below
  // would wrap and substr would throw.
  ASSERT_GT(api.size(), apiPath.size());
  ASSERT_GT(keys.size(), keyPath.size());
  EXPECT_EQ(api.substr(api.size() - apiPath.size()), apiPath);
  EXPECT_EQ(keys.substr(keys.size() - keyPath.size()), keyPath);
  // With the paths cut off, what remains is the scheme and host, which must be equal.
  EXPECT_EQ(api.substr(0, api.size() - apiPath.size()), keys.substr(0, keys.size() - keyPath.size()));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(api.rfind("https://", 0), 0u);
}

}  // namespace
}  // namespace tolvseed
