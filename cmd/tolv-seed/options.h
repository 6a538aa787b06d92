// The eleven command-line options, their parser and the help listing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tolv-seed/build_config.h"

namespace tolvseed {

/// The options record: set while parsing, read-only afterwards.
struct Options {
  std::string apiURL = kDefaultApiURL;
  std::string apiKey;
  std::string server = "dunmere-agent";
  std::string agent = "vessim";
  bool dryRun = false;
  bool plans = false;
  bool claudeMd = false;
  std::string memoryPath;
  std::string planPath;
  std::string codePath;
  std::int64_t maxChars = 3800;
};

enum class ParseOutcome { run, help, error };

struct ParseResult {
  ParseOutcome outcome = ParseOutcome::run;
  Options options;
  std::string message;  // for ParseOutcome::error: the message line, without its line feed
};

/// Parses the arguments that follow the command name.
ParseResult parseOptions(const std::vector<std::string>& args);

/// The help listing, "Usage of <argv0>:" and two lines per option.
std::string helpListing(std::string_view argv0);

/// A text in double quotes with backslash escapes, as the help listing and messages show it.
std::string quoteText(std::string_view s);

}  // namespace tolvseed
