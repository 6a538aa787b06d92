// File-name patterns: matching one name, and expanding a whole pattern over the file system.
//
// Written by hand because fnmatch(3) and glob(3) differ in the details that decide which files
// are found and in which order: "[^...]" negation, "-" and "]" needing an escape inside a class,
// a malformed pattern giving nothing, dot-files matched by "*", folders listed one at a time in
// byte order with the matches of each folder kept together.
#include "cmd/tolv-seed/glob.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "cmd/tolv-seed/paths.h"

namespace tolvseed {

namespace {

constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
  char32_t value;
  std::size_t width;
};

/// Decodes the UTF-8 character at the start of `s` (not empty); an invalid or truncated
/// sequence is U+FFFD of width 1.
Rune decodeRune(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  std::size_t width = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  char32_t value = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < width) return {kRuneError, 1};
  for (std::size_t i = 1; i < width; ++i) {
    const unsigned char b = byte(i);
    if (b < lo || b > hi) return {kRuneError, 1};
    lo = 0x80;
    hi = 0xBF;
    value = (value << 6) | (b & 0x3F);
  }
  return {value, width};
}

struct Chunk {
  bool star = false;      // the chunk follows one or more "*"
  std::string_view text;  // the pattern up to the next "*" outside a class
};

/// Splits the next chunk off the front of `pattern`.
Chunk scanChunk(std::string_view* pattern) {
  Chunk chunk;
  std::string_view p = *pattern;
  while (!p.empty() && p[0] == '*') {
    p.remove_prefix(1);
    chunk.star = true;
  }
  bool inClass = false;
  std::size_t i = 0;
  for (; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 < p.size()) ++i;
    } else if (c == '[') {
      inClass = true;
    } else if (c == ']') {
      inClass = false;
    } else if (c == '*' && !inClass) {
      break;
    }
  }
  chunk.text = p.substr(0, i);
  *pattern = p.substr(i);
  return chunk;
}

/// One class member bound: a character, possibly escaped. False when the class is malformed
/// here: nothing left, an unescaped "-" or "]", a bad UTF-8 byte, or nothing after it.
bool classChar(std::string_view* chunk, char32_t* out) {
  std::string_view c = *chunk;
  if (c.empty() || c[0] == '-' || c[0] == ']') return false;
  if (c[0] == '\\') {
    c.remove_prefix(1);
    if (c.empty()) return false;
  }
  const Rune r = decodeRune(c);
  c.remove_prefix(r.width);
  *chunk = c;
  *out = r.value;
  return !(r.value == kRuneError && r.width == 1) && !c.empty();
}

enum class ChunkResult { match, noMatch, malformed };

/// Matches `chunk` at the start of `*s`; on a match `*s` becomes the rest. After a mismatch
/// the chunk is still read to the end, so that a malformed chunk is always reported.
ChunkResult matchChunk(std::string_view chunk, std::string_view* s) {
  std::string_view rest = *s;
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && rest.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          const Rune decoded = decodeRune(rest);
          r = decoded.value;
          rest.remove_prefix(decoded.width);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool matched = false;
        int ranges = 0;
        for (;;) {
          if (!chunk.empty() && chunk[0] == ']' && ranges > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo = 0;
          if (!classChar(&chunk, &lo)) return ChunkResult::malformed;
          char32_t hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            if (!classChar(&chunk, &hi)) return ChunkResult::malformed;
          }
          if (lo <= r && r <= hi) matched = true;
          ++ranges;
        }
        if (matched == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (rest[0] == '/') failed = true;
          rest.remove_prefix(decodeRune(rest).width);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return ChunkResult::malformed;
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != rest[0]) failed = true;
          rest.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return ChunkResult::noMatch;
  *s = rest;
  return ChunkResult::match;
}

/// True when `pattern` is well formed.
bool validPattern(std::string_view pattern) {
  while (!pattern.empty()) {
    const Chunk chunk = scanChunk(&pattern);
    std::string_view empty;
    if (matchChunk(chunk.text, &empty) == ChunkResult::malformed) return false;
  }
  return true;
}

/// Matches a well-formed pattern against `name`. Each chunk after a "*" is taken at its
/// leftmost position; only the last chunk has to reach the end of the name.
bool matchValid(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    const Chunk chunk = scanChunk(&pattern);
    if (chunk.star && chunk.text.empty()) return name.find('/') == std::string_view::npos;
    std::string_view t = name;
    if (matchChunk(chunk.text, &t) == ChunkResult::match && (t.empty() || !pattern.empty())) {
      name = t;
      continue;
    }
    bool found = false;
    if (chunk.star) {
      for (std::size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        t = name.substr(i + 1);
        if (matchChunk(chunk.text, &t) == ChunkResult::match) {
          if (pattern.empty() && !t.empty()) continue;
          name = t;
          found = true;
          break;
        }
      }
    }
    if (!found) return false;
  }
  return name.empty();
}

/// True when `element` needs matching against listed names rather than naming one entry.
bool hasMeta(std::string_view element) { return element.find_first_of("*?[\\") != std::string_view::npos; }

/// Appends to `out` the entries of folder `dir` whose names match the well-formed `element`,
/// in byte order. A folder that cannot be opened adds nothing; a listing that fails part way
/// adds what was listed.
void globFolder(const std::string& dir, std::string_view element, std::vector<std::string>* out) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* entry = readdir(d)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (matchValid(element, name)) out->push_back(joinPath({dir, name}));
  }
}

}  // namespace

MatchResult matchName(std::string_view pattern, std::string_view name) {
  if (!validPattern(pattern)) return MatchResult::malformed;
  return matchValid(pattern, name) ? MatchResult::match : MatchResult::noMatch;
}

std::vector<std::string> expandPattern(const std::string& pattern) {
  // Elements, each with the offset where it starts in `pattern`.
  std::vector<std::string_view> elements;
  std::vector<std::size_t> starts;
  for (std::size_t pos = 0;;) {
    const std::size_t slash = pattern.find('/', pos);
    const std::size_t end = slash == std::string::npos ? pattern.size() : slash;
    elements.push_back(std::string_view(pattern).substr(pos, end - pos));
    starts.push_back(pos);
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  // A malformed pattern gives nothing, even where its first elements would match.
  if (!validPattern(pattern)) return {};
  for (std::string_view element : elements) {
    if (!validPattern(element)) return {};
  }

  if (!hasMeta(pattern)) {
    struct stat st;
    if (lstat(pattern.c_str(), &st) != 0) return {};
    return {pattern};
  }

  // The elements before the first one with a wildcard name one folder, taken as it is
  // written, without the "/" that ends it; nothing before it stands for the working directory.
  std::size_t first = 0;
  while (!hasMeta(elements[first])) ++first;
  const std::size_t cut = starts[first];
  std::string base = cut == 0 ? std::string(".") : cut == 1 ? std::string("/") : pattern.substr(0, cut - 1);

  std::vector<std::string> current{base};
  for (std::size_t i = first; i < elements.size() && !current.empty(); ++i) {
    std::vector<std::string> next;
    for (const std::string& dir : current) globFolder(dir, elements[i], &next);
    current = std::move(next);
  }
  return current;
}

}  // namespace tolvseed
