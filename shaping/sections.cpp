// Markdown heading sections: the heading-line rule, the split and the whole-file fallback.
#include "shaping/sections.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "shaping/text.h"

namespace shaping {
namespace {

// The class \s of the heading pattern: tab, line feed, form feed, carriage return, space.
bool isPatternSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

}  // namespace

// A FIFO or device could block or never end, so only regular files are read.
bool readWholeFile(const std::string& path, std::string* out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  bool ok = false;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    ok = true;
    // Read straight into the text, in the size the file has now; a file that grows while it
    // is read is read to its end all the same.
    std::size_t used = out->size();
    out->resize(used + (st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0) + 1);
    for (;;) {
      if (used == out->size()) out->resize(out->size() * 2 + 65536);
      const ssize_t n = ::read(fd, out->data() + used, out->size() - used);
      if (n > 0) {
        used += static_cast<std::size_t>(n);
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        ok = false;
        break;
      }
    }
    out->resize(used);
  }
  ::close(fd);
  return ok;
}

// The direct form of the pattern "^#{1,3}\s+(.+)$" matched against the whole of `line`.
// It also gives the pattern's answer for a text holding line feeds, which "\s" matches and
// "." does not; the lines of a file never hold one.
bool isHeadingLine(std::string_view line, std::string* headingText) {
  std::size_t hashes = 0;
  while (hashes < line.size() && line[hashes] == '#') ++hashes;
  if (hashes == 0 || hashes > 3 || hashes == line.size() || !isPatternSpace(line[hashes])) {
    return false;
  }
  // "(.+)$" needs at least one character after the white space and no line feed in it, so
  // everything up to the last line feed must belong to "\s+".
  const std::size_t lastFeed = line.rfind('\n');
  std::size_t captureFrom = hashes + 1;
  if (lastFeed != std::string_view::npos) {
    for (std::size_t i = hashes; i < lastFeed; ++i) {
      if (!isPatternSpace(line[i])) return false;
    }
    captureFrom = lastFeed + 1;
  }
  if (captureFrom >= line.size()) return false;
  if (headingText != nullptr) headingText->assign(trimSpace(line.substr(hashes)));
  return true;
}

std::size_t forEachSection(std::string_view text, std::string_view baseName, const SectionVisitor& visit) {
  std::size_t count = 0;
  // Only heading lines matter: the lines under a heading are contiguous in `text`, so joining
  // them with line feeds is the slice from the first of them to the end of the last. Heading
  // lines begin with "#", so the search goes from one "#" at the start of a line to the next.
  std::string curHeading;
  std::size_t contentBegin = 0;
  auto closeSection = [&](std::size_t contentEnd) {
    if (curHeading.empty() || contentEnd <= contentBegin) return;
    const std::string_view content = trimSpace(text.substr(contentBegin, contentEnd - contentBegin));
    if (!content.empty()) {
      ++count;
      visit(curHeading, content);
    }
  };

  std::string heading;
  std::size_t lineBegin = 0;
  while (lineBegin < text.size()) {
    if (text[lineBegin] != '#') {
      // The next "#" that begins a line; a "#" inside a line is passed over.
      std::size_t hash = lineBegin;
      do {
        hash = text.find('#', hash + 1);
      } while (hash != std::string_view::npos && text[hash - 1] != '\n');
      if (hash == std::string_view::npos) break;
      lineBegin = hash;
    }
    const std::size_t feed = text.find('\n', lineBegin);
    const std::size_t lineEnd = feed == std::string_view::npos ? text.size() : feed;
    if (isHeadingLine(text.substr(lineBegin, lineEnd - lineBegin), &heading)) {
      // The content of the closed section ends before the line feed ahead of this line.
      closeSection(lineBegin == 0 ? 0 : lineBegin - 1);
      curHeading.swap(heading);
      // The lines under it begin after its line feed; without one there are none.
      contentBegin = feed == std::string_view::npos ? text.size() : feed + 1;
    }
    if (feed == std::string_view::npos) break;
    lineBegin = feed + 1;
  }
  closeSection(text.size());

  if (count == 0) {
    const std::string_view whole = trimSpace(text);
    if (!whole.empty()) {
      std::string_view name = baseName;
      if (name.size() >= 3 && name.substr(name.size() - 3) == ".md") name.remove_suffix(3);
      ++count;
      visit(name, whole);
    }
  }
  return count;
}

std::vector<Section> splitSections(std::string_view text, std::string_view baseName) {
  std::vector<Section> sections;
  forEachSection(text, baseName, [&](std::string_view heading, std::string_view content) {
    sections.push_back(Section{std::string(heading), std::string(content)});
  });
  return sections;
}

std::vector<Section> parseMarkdownSections(const std::string& path) {
  try {
    std::string text;
    if (!readWholeFile(path, &text) || text.empty()) return {};
    const std::size_t slash = path.rfind('/');
    const std::string_view base = slash == std::string::npos ? std::string_view(path)
                                                             : std::string_view(path).substr(slash + 1);
    return splitSections(text, base);
  } catch (const std::bad_alloc&) {
    // A file too large to hold in memory cannot be read: like any unreadable file.
    return {};
  }
}

}  // namespace shaping
