// Plain-text table of stored memories.
#include "service/app/table.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace service {

namespace {

// Both limits count characters, not bytes, and include the ellipsis of a shortened text. Only TAGS
// and TEXT are cut; PROJECT and TYPE widen their columns as needed.
constexpr std::size_t kTagsWidth = 54;
constexpr std::size_t kTextWidth = 40;
// U+2026 in UTF-8: three bytes, but one column for displayWidth.
constexpr const char* kEllipsis = "\xE2\x80\xA6";

// UTF-8 bytes after the first of a character have the form 10xxxxxx. Counting the other bytes
// counts characters: "\xC3\xA9" gives 1.
bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Tags are escaped before firstWords sees them, so a line break inside a tag shows as "\n" instead
// of merging into a blank. The second pass does no harm, because a backslash is not escaped again.
std::string joinTags(const std::vector<std::string>& tags) {
  std::string joined;
  for (const auto& tag : tags) {
    if (!joined.empty()) joined += ", ";
    joined += escapeControls(tag);
  }
  return joined;
}

// Appends the escape of the control byte `c`, or `c` itself.
void appendEscaped(std::string& out, char c) {
  // Where char is signed, a byte such as 0xC3 is negative and would pass for a control below 0x20.
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte != 0x7f) {
    out += c;
    return;
  }
  switch (c) {
    case '\n': out += "\\n"; return;
    case '\t': out += "\\t"; return;
    case '\r': out += "\\r"; return;
    default: break;
  }
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\x%02x", byte);
  out += buf;
}

// Appends `text` with its control characters escaped; blanks are kept when `keepBlanks`.
void appendVisible(std::string& out, const std::string& text, bool keepBlanks) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The 0 stands for "no next byte", so a 0xC2 at the end of the text is copied as it is.
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (static_cast<unsigned char>(c) == 0xC2 && next >= 0x80 && next <= 0x9F) {
      // A C1 control in UTF-8; some terminals act on them.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u00%02x", next);
      out += buf;
      // The escape covers both bytes; without this step the second would be written again as a
      // stray continuation byte.
      ++i;
    } else if (keepBlanks && isBlank(c)) {
      out += c;
    } else {
      appendEscaped(out, c);
    }
  }
}

void appendPadded(std::string& out, const std::string& cell, std::size_t width) {
  out += cell;
  // The min keeps the unsigned subtraction from wrapping when the cell is wider than the column.
  out.append(width - std::min(width, displayWidth(cell)), ' ');
}

}  // namespace

std::size_t displayWidth(const std::string& text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return !isContinuationByte(c); }));
}

std::string escapeControls(const std::string& text) {
  std::string out;
  appendVisible(out, text, false);
  return out;
}

// Escaping comes first so that the width counts what is printed: one 0x1b byte takes four columns
// as "\x1b". Blanks survive that pass and are merged afterwards.
std::string firstWords(const std::string& text, std::size_t maxWidth) {
  std::string visible;
  appendVisible(visible, text, true);
  std::string flat;
  bool pendingBlank = false;
  for (const char c : visible) {
    if (isBlank(c)) {
      // A blank is written only once another character follows, which drops trailing ones; leading
      // ones never become pending.
      pendingBlank = !flat.empty();
      continue;
    }
    if (pendingBlank) flat += ' ';
    pendingBlank = false;
    flat += c;
  }
  // Width 0 must leave here, since maxWidth - 1 below would wrap around.
  if (maxWidth == 0 || displayWidth(flat) <= maxWidth) return maxWidth == 0 ? std::string() : flat;
  // Keep maxWidth - 1 characters, then the ellipsis.
  std::size_t kept = 0;
  // The cut falls only before the first byte of a character. With "abcd efghijk" and width 5,
  // "abcd " is kept, then its blank is trimmed, giving "abcd…".
  std::size_t end = 0;
  while (end < flat.size()) {
    if (!isContinuationByte(flat[end])) {
      if (kept == maxWidth - 1) break;
      ++kept;
    }
    ++end;
  }
  while (end > 0 && flat[end - 1] == ' ') --end;
  return flat.substr(0, end) + kEllipsis;
}

std::string formatMemoryTable(const std::vector<StoredMemory>& rows) {
  std::vector<std::array<std::string, 5>> cells;
  cells.push_back({"ID", "PROJECT", "TYPE", "TAGS", "TEXT"});
  for (const auto& row : rows) {
    cells.push_back({std::to_string(row.id), row.memory.project ? escapeControls(*row.memory.project) : "-",
                     escapeControls(row.memory.type), firstWords(joinTags(row.memory.tags), kTagsWidth),
                     firstWords(row.memory.content, kTextWidth)});
  }
  // The titles are a row of cells too, so a column is at least as wide as its title. All widths
  // must be known before the first line is written.
  std::array<std::size_t, 5> widths{};
  for (const auto& line : cells) {
    for (std::size_t i = 0; i < line.size(); ++i) widths[i] = std::max(widths[i], displayWidth(line[i]));
  }
  std::string out;
  for (const auto& line : cells) {
    // The id is right-aligned, the last column is not padded.
    out.append(widths[0] - displayWidth(line[0]), ' ');
    out += line[0];
    for (std::size_t i = 1; i + 1 < line.size(); ++i) {
      out += "  ";
      appendPadded(out, line[i], widths[i]);
    }
    out += "  ";
    out += line[4];
    out += '\n';
  }
  out += rows.size() == 1 ? "1 memory\n" : std::to_string(rows.size()) + " memories\n";
  return out;
}

}  // namespace service
