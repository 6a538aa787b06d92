// Splits a Markdown file into its heading sections (levels 1 to 3).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace shaping {

/// One Markdown section: the heading text and the lines under it, both trimmed.
/// `content` is never empty; `heading` is empty only for the whole-file section of a file
/// named exactly ".md".
struct Section {
  std::string heading;
  std::string content;
  bool operator==(const Section&) const = default;
};

/// Reports whether `line` (without its line feed) is a heading line: one to three "#",
/// then a tab, form feed, carriage return or space, then at least one more character.
/// When it is, `*headingText` (if given) receives the rest after the hashes, trimmed.
bool isHeadingLine(std::string_view line, std::string* headingText = nullptr);

/// Splits `text`, the bytes of a file whose last path element is `baseName`, into sections.
std::vector<Section> splitSections(std::string_view text, std::string_view baseName);

/// Reads the file at `path` whole and splits it. A file that cannot be read, an empty file
/// and a file of white space only all give an empty list; so does anything that is not a
/// regular file (a directory, a FIFO, a device), which could block or never end. Never throws.
std::vector<Section> parseMarkdownSections(const std::string& path);

}  // namespace shaping
