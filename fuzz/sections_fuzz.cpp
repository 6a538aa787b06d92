// Fuzzes the section splitter: sections are never empty and their texts are trimmed.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shaping/sections.h"
#include "shaping/text.h"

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
  // A file with text but without sections of its own becomes one whole-file section.
  if (sections.empty() && !shaping::trimSpace(text).empty()) std::abort();
  return 0;
}
