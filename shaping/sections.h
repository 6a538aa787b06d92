// Splits a Markdown file into its heading sections (levels 1 to 3).
#pragma once

#include <cstddef>
#include <functional>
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

/// Receives one section: views valid only for the length of the call.
using SectionVisitor = std::function<void(std::string_view heading, std::string_view content)>;

/// The same split, handing each section to `visit` in order instead of collecting copies, so
/// that a large file is held in memory once. Returns the number of sections.
std::size_t forEachSection(std::string_view text, std::string_view baseName, const SectionVisitor& visit);

/// Reads the whole regular file at `path` into `*out`. Returns false for anything that cannot
/// be read as a regular file (missing, a directory, a FIFO, no permission, a read error).
bool readWholeFile(const std::string& path, std::string* out);

/// Reads the file at `path` whole and splits it. A file that cannot be read, an empty file
/// and a file of white space only all give an empty list; so does anything that is not a
/// regular file (a directory, a FIFO, a device), which could block or never end. Never throws.
std::vector<Section> parseMarkdownSections(const std::string& path);

}  // namespace shaping
