// Fuzzes the section splitter: sections are never empty, their texts are trimmed, and they
// are those of the split written out line by line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "shaping/sections.h"
#include "shaping/text.h"

namespace {

// The steps of the split as written: every line in turn, collected and joined.
std::vector<shaping::Section> splitLineByLine(std::string_view text, std::string_view baseName) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto sections = shaping::splitSections(text, "notes.md");
  for (const auto& s : sections) {
    if (s.content.empty()) std::abort();
    if (shaping::trimSpace(s.content) != s.content) std::abort();
    if (shaping::trimSpace(s.heading) != s.heading) std::abort();
    if (s.heading.empty()) std::abort();  // only a file named ".md" may give an empty heading
    // Both are pieces of the file, the heading of the whole-file section aside.
    if (s.content.size() > size || (s.heading.size() > size && s.heading != "notes")) std::abort();
  }
  if (sections != splitLineByLine(text, "notes.md")) std::abort();
  // A file with text but without sections of its own becomes one whole-file section.
  if (sections.empty() && !shaping::trimSpace(text).empty()) std::abort();
  return 0;
}
