// Fuzzes the section splitter: sections are never empty, their texts are trimmed, and they
// are those of the split written out line by line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "shaping/sections.h"
#include "shaping/text.h"
#include "tests/support/shaping_reference.h"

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
  if (sections != testsupport::splitLineByLine(text, "notes.md")) std::abort();
  // A file with text but without sections of its own becomes one whole-file section.
  if (sections.empty() && !shaping::trimSpace(text).empty()) std::abort();
  return 0;
}
