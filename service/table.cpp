// Plain-text table of stored memories.
#include "service/table.h"

#include <algorithm>
#include <array>

namespace service {

namespace {

constexpr std::size_t kTagsWidth = 54;
constexpr std::size_t kTextWidth = 40;
constexpr const char* kEllipsis = "\xE2\x80\xA6";

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string joinTags(const std::vector<std::string>& tags) {
  std::string joined;
  for (const auto& tag : tags) {
    if (!joined.empty()) joined += ", ";
    joined += tag;
  }
  return joined;
}

void appendPadded(std::string& out, const std::string& cell, std::size_t width) {
  out += cell;
  out.append(width - std::min(width, displayWidth(cell)), ' ');
}

}  // namespace

std::size_t displayWidth(const std::string& text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return !isContinuationByte(c); }));
}

std::string firstWords(const std::string& text, std::size_t maxWidth) {
  std::string flat;
  bool pendingBlank = false;
  for (const char c : text) {
    if (isBlank(c)) {
      pendingBlank = !flat.empty();
      continue;
    }
    if (pendingBlank) flat += ' ';
    pendingBlank = false;
    flat += c;
  }
  if (maxWidth == 0 || displayWidth(flat) <= maxWidth) return maxWidth == 0 ? std::string() : flat;
  // Keep maxWidth - 1 characters, then the ellipsis.
  std::size_t kept = 0;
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
    cells.push_back({std::to_string(row.id), row.memory.project.value_or("-"), row.memory.type,
                     firstWords(joinTags(row.memory.tags), kTagsWidth), firstWords(row.memory.content, kTextWidth)});
  }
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
