// The tokenizer of the full-text index, "tolv": SQLite's porter stemmer over unicode61 (case and
// accents folded), with what a memory about code needs on top of it:
//
//   identifiers  a camelCase or PascalCase word also yields its parts at its own position
//                ("FindAnyObjectByType": find, any, object, by, type), and a run of words joined
//                by . _ - / : or \ without a space also yields the whole run as one token
//                ("7.10.0", "search.cpp", "src/store/search.cpp" and "search.cpp" after a slash)
//   scripts      a run of characters of a script written without spaces (Chinese, Japanese,
//                Thai, Lao, Khmer, Myanmar) yields each character and, at the same position, the
//                character with the next one (bigrams), so the words inside a run are found
//   fields       a value that starts with kImpactMark (the heading column, from schema 5) holds
//                the whole memory: it yields the heading line's tokens and one band twin for each
//                token whose impact over heading, body and tags reaches a band (support.h:
//                impactOf, impactBand, bandTwin); one that starts with kProjectMark yields the
//                whole value, lower-cased, as one marked token; one that starts with kHeadingMark
//                (the heading column before schema 5) yields every token plainly and marked
//
// A query is tokenized by the same rules with one difference: a joined run yields only the
// whole run, a word's parts are asked for as words of their own (see query_words.h) and a run
// without spaces yields its bigrams one after another, so that a phrase of them matches. A query
// phrase that starts with kBandMark and a band's digit asks for the band twin of its one token.
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "service/store/query_words.h"
#include "service/store/sqlite/support.h"

namespace service::sqlite {

namespace {

// How many words one joined run may hold before it is left unjoined (a long dotted line is
// not an identifier).
constexpr int kMaxJoined = 12;

struct Tokenizer {
  fts5_tokenizer porter{};
  Fts5Tokenizer* instance = nullptr;
};

using TokenCallback = int (*)(void*, int, const char*, int, int, int);

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerCopy(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

bool isConnector(char c) { return c == '.' || c == '_' || c == '-' || c == '/' || c == ':' || c == '\\'; }

}  // namespace

namespace {

// One call of the tokenizer: what it has seen and where its tokens go.
struct Run {
  Tokenizer* tokenizer = nullptr;
  void* context = nullptr;
  TokenCallback emit = nullptr;
  std::string_view text;
  bool query = false;
  char mark = 0;   // 0, kHeadingMark or kProjectMark (the marks are kept out of `text`)
  int offset = 0;  // of `text` in the value handed to the tokenizer
  int rc = SQLITE_OK;
  // The joined run being collected: the words' tokens and byte ranges in `text`.
  struct Piece {
    std::string token;
    int start;
    int end;
  };
  std::vector<Piece> joined;
  bool emittedAny = false;

  // Emits one token (and its marked twin in a heading).
  void token(const std::string& t, bool colocated, int start, int end) {
    if (rc != SQLITE_OK || t.empty()) return;
    const int flags = colocated && emittedAny ? FTS5_TOKEN_COLOCATED : 0;
    emittedAny = true;
    if (query && mark == kHeadingMark) {  // a query for the heading's own lists only
      const std::string marked = std::string(1, kHeadingMark) + t;
      rc = emit(context, flags, marked.data(), static_cast<int>(marked.size()), start + offset, end + offset);
      return;
    }
    rc = emit(context, flags, t.data(), static_cast<int>(t.size()), start + offset, end + offset);
    if (rc == SQLITE_OK && mark == kHeadingMark) {
      const std::string marked = std::string(1, kHeadingMark) + t;
      rc = emit(context, FTS5_TOKEN_COLOCATED, marked.data(), static_cast<int>(marked.size()), start + offset,
                end + offset);
    }
  }

  // The stem of one ASCII word, as porter makes it.
  std::string stem(std::string_view word) {
    std::string out;
    struct Catch {
      static int take(void* ctx, int, const char* t, int n, int, int) {
        auto* o = static_cast<std::string*>(ctx);
        if (o->empty()) o->assign(t, static_cast<std::size_t>(n));
        return SQLITE_OK;
      }
    };
    tokenizer->porter.xTokenize(tokenizer->instance, &out, FTS5_TOKENIZE_DOCUMENT, word.data(),
                                static_cast<int>(word.size()), Catch::take);
    return out;
  }

  // A word holding characters of a spaceless script: its characters and bigrams.
  void spaceless(int start, int end) {
    const std::string_view word = text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
    struct Char {
      std::size_t at;
      std::size_t length;
      bool spaceless;
    };
    std::vector<Char> chars;
    for (std::size_t i = 0; i < word.size();) {
      std::size_t n = 1;
      const bool s = isSpacelessScript(codePointAt(word, i, &n));
      chars.push_back({i, n, s});
      i += n;
    }
    std::size_t i = 0;
    while (i < chars.size() && rc == SQLITE_OK) {
      if (!chars[i].spaceless) {  // a run of another script inside the word: one token
        std::size_t j = i;
        while (j < chars.size() && !chars[j].spaceless) ++j;
        const std::size_t from = chars[i].at;
        const std::size_t to = j < chars.size() ? chars[j].at : word.size();
        token(lowerCopy(word.substr(from, to - from)), false, start + static_cast<int>(from),
              start + static_cast<int>(to));
        i = j;
        continue;
      }
      const bool pair = i + 1 < chars.size() && chars[i + 1].spaceless;
      const int from = start + static_cast<int>(chars[i].at);
      const int one = static_cast<int>(chars[i].length);
      const int two = pair ? one + static_cast<int>(chars[i + 1].length) : one;
      if (query) {
        // Each character asks for itself with the next one (the last one alone), at the
        // positions the document gave them.
        token(std::string(word.substr(chars[i].at, static_cast<std::size_t>(two))), false, from, from + two);
      } else {
        token(std::string(word.substr(chars[i].at, static_cast<std::size_t>(one))), false, from, from + one);
        if (pair) token(std::string(word.substr(chars[i].at, static_cast<std::size_t>(two))), true, from, from + two);
      }
      ++i;
    }
  }

  // One word as porter gave it, with its camelCase parts in a document.
  void plain(const Piece& piece) {
    const std::string_view original =
        text.substr(static_cast<std::size_t>(piece.start), static_cast<std::size_t>(piece.end - piece.start));
    token(piece.token, false, piece.start, piece.end);
    if (query) return;
    // Only a word with a capital after its first letter has camelCase parts.
    bool inner = false;
    for (std::size_t i = 0; i < original.size(); ++i) {
      const auto c = static_cast<unsigned char>(original[i]);
      if (c >= 0x80) return;
      inner = inner || (i > 0 && c >= 'A' && c <= 'Z');
    }
    if (!inner) return;
    const auto parts = camelParts(original);
    if (parts.size() < 2) return;
    for (const auto part : parts) {
      const std::string stemmed = stem(part);
      if (!stemmed.empty() && stemmed != piece.token) token(stemmed, true, piece.start, piece.end);
    }
  }

  // The joined run collected so far: its words, then its whole (and in a document what follows
  // each slash) at the position of its last word. A query asks for the whole only.
  void flushJoined() {
    if (joined.size() >= 2 && static_cast<int>(joined.size()) <= kMaxJoined) {
      const int start = joined.front().start;
      const int end = joined.back().end;
      const std::string_view whole =
          text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
      if (query) {
        token(lowerCopy(whole), false, start, end);
      } else {
        for (const auto& piece : joined) plain(piece);
        token(lowerCopy(whole), true, start, end);
        for (std::size_t k = 1; k + 1 < joined.size(); ++k) {
          const char before = text[static_cast<std::size_t>(joined[k].start) - 1];
          if (before != '/' && before != '\\') continue;
          const int from = joined[k].start;
          token(lowerCopy(text.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(end - from))), true,
                from, end);
        }
      }
    } else {
      for (const auto& piece : joined) plain(piece);
    }
    joined.clear();
  }

  // A token from porter.
  void take(const char* t, int n, int start, int end) {
    // Copied first: porter's buffer that `t` points into is reused when a part is stemmed.
    std::string stemmed(t, static_cast<std::size_t>(n));
    const std::string_view original =
        text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
    const bool ascii =
        std::all_of(original.begin(), original.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii && hasSpacelessScript(original)) {
      flushJoined();
      spaceless(start, end);
      return;
    }
    if (!joined.empty()) {
      const int gap = start - joined.back().end;
      bool connected = gap >= 1 && gap <= 2;
      for (int k = joined.back().end; connected && k < start; ++k)
        connected = isConnector(text[static_cast<std::size_t>(k)]);
      if (!connected) flushJoined();
    }
    joined.push_back({std::move(stemmed), start, end});
  }
};

int onPorterToken(void* context, int flags, const char* token, int n, int start, int end) {
  auto* run = static_cast<Run*>(context);
  if ((flags & FTS5_TOKEN_COLOCATED) != 0) return SQLITE_OK;  // porter makes none
  run->take(token, n, start, end);
  return run->rc;
}

int create(void* context, const char**, int, Fts5Tokenizer** out) {
  auto* api = static_cast<fts5_api*>(context);
  auto* tokenizer = new Tokenizer;
  void* porterContext = nullptr;
  const char* args[] = {"unicode61", "remove_diacritics", "2"};
  int rc = api->xFindTokenizer(api, "porter", &porterContext, &tokenizer->porter);
  if (rc == SQLITE_OK) rc = tokenizer->porter.xCreate(porterContext, args, 3, &tokenizer->instance);
  if (rc != SQLITE_OK) {
    delete tokenizer;
    return rc;
  }
  *out = reinterpret_cast<Fts5Tokenizer*>(tokenizer);
  return SQLITE_OK;
}

void destroy(Fts5Tokenizer* instance) {
  auto* tokenizer = reinterpret_cast<Tokenizer*>(instance);
  if (tokenizer->instance != nullptr) tokenizer->porter.xDelete(tokenizer->instance);
  delete tokenizer;
}

// Tokenizes `text` (at `offset` in the value handed to the tokenizer) as the field `mark` says.
int tokenizeField(Tokenizer* tokenizer, void* context, TokenCallback emit, int flags, std::string_view text,
                  char mark, int offset) {
  Run run;
  run.tokenizer = tokenizer;
  run.context = context;
  run.emit = emit;
  run.text = text;
  run.query = (flags & FTS5_TOKENIZE_QUERY) != 0;
  run.mark = mark;
  run.offset = offset;
  const int rc = tokenizer->porter.xTokenize(tokenizer->instance, &run, flags, run.text.data(),
                                             static_cast<int>(run.text.size()), onPorterToken);
  if (rc != SQLITE_OK) return rc;
  run.flushJoined();
  return run.rc;
}

// The tokens of one field, counted: how often each occurs, and how many positions the field has.
struct FieldCounts {
  std::map<std::string, int> counts;
  int positions = 0;

  static int take(void* context, int flags, const char* token, int n, int, int) {
    auto* field = static_cast<FieldCounts*>(context);
    ++field->counts[std::string(token, static_cast<std::size_t>(n))];
    if ((flags & FTS5_TOKEN_COLOCATED) == 0) ++field->positions;
    return SQLITE_OK;
  }
};

// The heading column's value of a memory in the form with impact bands (support.h: kImpactMark):
// its heading line's tokens, then one band twin for each token of the memory whose weighed
// frequency (impactOf) reaches a band.
int tokenizeImpacts(Tokenizer* tokenizer, void* context, TokenCallback emit, std::string_view value) {
  // kImpactMark, 'h' (the content's first line is its heading) or 'n', the tags, kFieldEnd, the
  // content.
  if (value.size() < 2) return SQLITE_OK;
  const bool hasHeading = value[1] == 'h';
  const std::size_t end = value.find(kFieldEnd, 2);
  if (end == std::string_view::npos) return SQLITE_OK;
  const std::string_view tags = value.substr(2, end - 2);
  const std::string_view content = value.substr(end + 1);
  const std::size_t newline = hasHeading ? content.find('\n') : std::string_view::npos;
  const std::string_view heading = newline == std::string_view::npos ? std::string_view{} : content.substr(0, newline);
  const std::string_view body = newline == std::string_view::npos ? content : content.substr(newline + 1);
  FieldCounts fields[3];
  const std::string_view texts[3] = {heading, body, tags};
  for (int f = 0; f < 3; ++f) {
    const int rc = tokenizeField(tokenizer, &fields[f], FieldCounts::take, FTS5_TOKENIZE_DOCUMENT, texts[f], 0, 0);
    if (rc != SQLITE_OK) return rc;
  }
  // The heading line's own tokens, at their offsets in the value.
  const int headingOffset = static_cast<int>(end + 1);
  if (!heading.empty()) {
    const int rc = tokenizeField(tokenizer, context, emit, FTS5_TOKENIZE_DOCUMENT, heading, 0, headingOffset);
    if (rc != SQLITE_OK) return rc;
  }
  std::map<std::string, double> impacts;
  const auto frequency = [&](int f, const std::string& token) {
    const auto it = fields[f].counts.find(token);
    return it == fields[f].counts.end() ? 0 : it->second;
  };
  for (const auto& field : fields) {
    for (const auto& [token, unused] : field.counts) {
      if (impacts.count(token) != 0) continue;
      impacts[token] = impactOf(frequency(0, token), frequency(1, token), fields[1].positions, frequency(2, token));
    }
  }
  for (const auto& [token, impact] : impacts) {  // in token order: a delete tokenizes the same value alike
    const int band = impactBand(impact);
    if (band == 0) continue;
    const std::string twin = bandTwin(token, band);
    const int rc = emit(context, 0, twin.data(), static_cast<int>(twin.size()), headingOffset, headingOffset);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

int tokenize(Fts5Tokenizer* instance, void* context, int flags, const char* text, int length, TokenCallback emit) {
  auto* tokenizer = reinterpret_cast<Tokenizer*>(instance);
  const std::string_view value(text, length > 0 ? static_cast<std::size_t>(length) : 0);
  const bool query = (flags & FTS5_TOKENIZE_QUERY) != 0;
  char mark = 0;
  if (!value.empty() && (value.front() == kHeadingMark || value.front() == kProjectMark ||
                         value.front() == kImpactMark || value.front() == kBandMark)) {
    mark = value.front();
  }
  if (mark == kProjectMark) {
    if (value.size() == 1) return SQLITE_OK;
    const std::string whole = std::string(1, kProjectMark) + lowerCopy(value.substr(1));
    return emit(context, 0, whole.data(), static_cast<int>(whole.size()), 0, length);
  }
  if (mark == kImpactMark && !query) return tokenizeImpacts(tokenizer, context, emit, value);
  if (mark == kBandMark && query) {
    // A band twin asked for: the band's digit, then the word, whose one token is asked for in
    // that band (a word of several tokens has no band twin of its own: nothing matches it).
    if (value.size() < 3) return SQLITE_OK;
    FieldCounts word;
    const int rc = tokenizeField(tokenizer, &word, FieldCounts::take, flags, value.substr(2), 0, 2);
    if (rc != SQLITE_OK || word.counts.size() != 1 || word.positions != 1) return rc;
    const std::string twin = bandTwin(word.counts.begin()->first, value[1] - '0');
    return emit(context, 0, twin.data(), static_cast<int>(twin.size()), 0, length);
  }
  if (mark == kImpactMark || mark == kBandMark) return SQLITE_OK;
  return tokenizeField(tokenizer, context, emit, flags, mark != 0 ? value.substr(1) : value, mark, mark != 0 ? 1 : 0);
}

}  // namespace

int queryPositions(sqlite3* db, const std::string& word) {
  fts5_api* api = nullptr;
  Statement get;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &get.stmt, nullptr) == SQLITE_OK) {
    sqlite3_bind_pointer(get.stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(get.stmt);
  }
  void* context = nullptr;
  fts5_tokenizer calls{};
  if (api == nullptr || api->xFindTokenizer(api, "tolv", &context, &calls) != SQLITE_OK) return 0;
  Fts5Tokenizer* instance = nullptr;
  if (calls.xCreate(context, nullptr, 0, &instance) != SQLITE_OK) return 0;
  FieldCounts counted;
  calls.xTokenize(instance, &counted, FTS5_TOKENIZE_QUERY, word.data(), static_cast<int>(word.size()),
                  FieldCounts::take);
  calls.xDelete(instance);
  return counted.positions;
}

std::string registerTokenizer(sqlite3* db) {
  fts5_api* api = nullptr;
  Statement get;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &get.stmt, nullptr) == SQLITE_OK) {
    sqlite3_bind_pointer(get.stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(get.stmt);
  }
  fts5_tokenizer tokenizer{create, destroy, tokenize};
  if (api == nullptr || api->xCreateTokenizer(api, "tolv", api, &tokenizer, nullptr) != SQLITE_OK) {
    return lastMessage(db, "cannot set up the full-text tokenizer");
  }
  return {};
}

}  // namespace service::sqlite
