// tolv-seed: parse options, print start-up, discover, run the passes, print the summary.
#include <cstdio>
#include <string>
#include <vector>

#include "client/http_client.h"
#include "client/remember.h"
#include "cmd/tolv-seed/discovery.h"
#include "cmd/tolv-seed/options.h"
#include "cmd/tolv-seed/output.h"
#include "cmd/tolv-seed/passes.h"
#include "cmd/tolv-seed/paths.h"
#include "cmd/tolv-seed/startup.h"
#include "cmd/tolv-seed/walk.h"

namespace {

// Runs the program from the command line to the summary. It parses the options, prints the
// start-up text, discovers the files of each wanted kind and hands each list to runPass with one
// shared callback and one shared set of counters. The exit code is 0 for help or a completed run,
// 2 for a bad command line and 1 when printStartup returns false.
std::string countLine(const char* format, std::size_t count) {
  char buf[64];
  // The format must hold exactly one %zu. Text beyond 63 characters is cut off.
  std::snprintf(buf, sizeof buf, format, count);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  // The one HTTP client of the process, with its fixed settings, before the options.
  client::HttpClient http;

  // argc can be 0, and then there is no program name to skip.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const tolvseed::ParseResult parsed = tolvseed::parseOptions(args);
  const char* argv0 = argc > 0 ? argv[0] : "tolv-seed";
  if (parsed.outcome == tolvseed::ParseOutcome::help) {
    tolvseed::writeOut(stderr, tolvseed::helpListing(argv0));
    return 0;
  }
  if (parsed.outcome == tolvseed::ParseOutcome::error) {
    tolvseed::writeOut(stderr, parsed.message + "\n");
    tolvseed::writeOut(stderr, tolvseed::helpListing(argv0));
    return 2;
  }
  const tolvseed::Options& options = parsed.options;

  if (!tolvseed::printStartup(options, stdout)) return 1;

  const std::string home = tolvseed::homeDirectory();
  const std::vector<std::string> memFiles = tolvseed::discoverMemoryFiles(options, home);
  // The count is printed even when it is 0.
  tolvseed::writeOut(stdout, countLine("\nFound %zu memory files\n", memFiles.size()));

  std::vector<std::string> planFiles;
  if (options.plans) {
    planFiles = tolvseed::discoverPlanFiles(options, home);
    tolvseed::writeOut(stdout, countLine("Found %zu plan files\n", planFiles.size()));
  }

  std::vector<std::string> claudeFiles;
  if (options.claudeMd) {
    claudeFiles = tolvseed::discoverClaudeMdFiles(tolvseed::codeRoot(options, home));
    tolvseed::writeOut(stdout, countLine("Found %zu CLAUDE.md files\n", claudeFiles.size()));
  }

  const client::RememberConfig config{options.apiURL, options.apiKey, options.server};
  // http and config are captured by reference, so both must outlive the passes below.
  const client::RememberFn remember = [&](const std::string& content, const std::string& memType,
                                          const std::vector<std::string>& tags, const std::string& project,
                                          double confidence) {
    return client::callTolvRemember(http, config, content, memType, tags, project, confidence);
  };

  tolvseed::Counters counters;
  // The memory pass runs even with an empty list, while the other two are skipped when nothing was
  // found.
  tolvseed::runPass(tolvseed::PassKind::memory, memFiles, options, remember, &counters, stdout);
  if (options.plans && !planFiles.empty()) {
    tolvseed::runPass(tolvseed::PassKind::plans, planFiles, options, remember, &counters, stdout);
  }
  if (options.claudeMd && !claudeFiles.empty()) {
    tolvseed::runPass(tolvseed::PassKind::claudeMd, claudeFiles, options, remember, &counters, stdout);
  }
  tolvseed::printSummary(counters, options.dryRun, stdout);
  return 0;
}
