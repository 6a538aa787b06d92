// The section split and the keyword walk written out step by step, slowly and plainly: the
// references that the tests and the fuzz targets hold the fast forms to.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shaping/sections.h"
#include "shaping/text.h"

namespace testsupport {

/// Every line in turn, collected under its heading and joined with line feeds.
inline std::vector<shaping::Section> splitLineByLine(std::string_view text, std::string_view baseName) {
  std::vector<shaping::Section> out;
  std::string curHeading;
  std::vector<std::string> curContent;
  auto close = [&] {
    if (curHeading.empty() || curContent.empty()) return;
    std::string joined;
    for (std::size_t i = 0; i < curContent.size(); ++i) joined += (i ? "\n" : "") + curContent[i];
    const std::string_view trimmed = shaping::trimSpace(joined);
    if (!trimmed.empty()) out.push_back({curHeading, std::string(trimmed)});
  };
  std::size_t begin = 0;
  for (;;) {
    const std::size_t feed = text.find('\n', begin);
    const std::string line(text.substr(begin, feed == std::string_view::npos ? std::string_view::npos : feed - begin));
    std::string heading;
    if (shaping::isHeadingLine(line, &heading)) {
      close();
      curHeading = heading;
      curContent.clear();
    } else {
      curContent.push_back(line);
    }
    if (feed == std::string_view::npos) break;
    begin = feed + 1;
  }
  close();
  if (out.empty() && !shaping::trimSpace(text).empty()) {
    std::string name(baseName);
    if (name.size() >= 3 && name.compare(name.size() - 3, 3, ".md") == 0) name.resize(name.size() - 3);
    out.push_back({name, std::string(shaping::trimSpace(text))});
  }
  return out;
}

/// The memory type by the walk from `startRow`: the lower-cased text searched for each
/// keyword of each row in turn.
inline std::string_view walkKeywordByKeyword(std::string_view heading, std::string_view content, int startRow) {
  static const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> kTable = {
      {"architecture", {"architecture", "stack", "infrastructure", "layer", "service mesh"}},
      {"convention", {"convention", "standard", "naming", "pattern", "rule", "coding"}},
      {"decision", {"decision", "chose", "strategy", "approach", "domain"}},
      {"bug", {"bug", "fix", "broken", "error", "issue", "lesson"}},
      {"plan", {"plan", "todo", "roadmap", "milestone", "phase", "task"}},
      {"research", {"research", "finding", "discovery", "analysis", "rfc"}},
  };
  std::string lower;
  shaping::appendLowerSimple(heading, &lower);
  lower += ' ';
  shaping::appendLowerSimple(content, &lower);
  for (int step = 0; step < 6; ++step) {
    const auto& row = kTable[static_cast<std::size_t>((startRow - 1 + step) % 6)];
    for (const std::string_view k : row.second) {
      if (lower.find(k) != std::string::npos) return row.first;
    }
  }
  return "observation";
}

}  // namespace testsupport
