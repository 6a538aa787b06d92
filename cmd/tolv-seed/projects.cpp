// The project rules: the project name of a file, taken from its path.
#include "cmd/tolv-seed/projects.h"

#include <re2/re2.h>

namespace tolvseed {

namespace {

constexpr const char* kUnknown = "unknown";

/// Paths are bytes: with Latin-1 every byte is one character, so the negated classes also
/// take bytes that are not valid UTF-8, and a group is always a whole run of bytes.
RE2::Options pathOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return options;
}

/// The first group of the leftmost match of `re` in `path`, if there is one.
bool firstGroup(std::string_view path, const RE2& re, std::string* group) { return RE2::PartialMatch(path, re, group); }

}  // namespace

std::string extractProject(std::string_view path) {
  static const RE2 kMemory("projects/[^/]*-([^-/]+)/memory/", pathOptions());
  std::string project;
  if (firstGroup(path, kMemory, &project)) return project;
  return kUnknown;
}

std::string extractProjectFromPlan(std::string_view path) {
  static const RE2 kOrganisation("Code/tarnby/([^/]+)/docs/plans/", pathOptions());
  static const RE2 kCode("Code/([^/]+)/docs/plans/", pathOptions());
  std::string project;
  if (firstGroup(path, kOrganisation, &project)) return project;
  if (firstGroup(path, kCode, &project)) return project;
  return kUnknown;
}

std::string extractProjectFromClaudeMd(std::string_view path) {
  static const RE2 kOrganisation("Code/tarnby/([^/]+)/", pathOptions());
  static const RE2 kCode("Code/([^/]+)/", pathOptions());
  std::string project;
  if (firstGroup(path, kOrganisation, &project)) return project;
  if (firstGroup(path, kCode, &project)) return project;
  return kUnknown;
}

}  // namespace tolvseed
