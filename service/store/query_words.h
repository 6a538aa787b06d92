// The word rules of a query, the same for every store: which words of a plain-text query are
// searched for, and how a word that names code is taken apart. Nothing in a query is ever read
// as search syntax. The SQLite store's tokenizer splits the stored text by the same rules
// (camelParts, isSpacelessScript), so that a part asked for is a part indexed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace service {

/// At most this many words of a query are searched for: of a longer question (a paragraph
/// pasted as the query), the rarest (rarestWords).
inline constexpr std::size_t kMaxQueryWords = 64;
/// At most this many words of a query are read (a query of the largest size the interfaces
/// take, limits::kRecallQuery, holds fewer).
inline constexpr std::size_t kMaxQueryWordsRead = 2048;

/// True for an English word too common to tell memories apart ("the", "how", "we", …), in
/// any case.
bool isStopWord(std::string_view word);

/// One word of a query.
struct QueryWord {
  enum class Kind {
    word,   // a plain word ("deploy", "连接池上限")
    whole,  // an identifier or number as written ("FindAnyObjectByType", "7.10.0", "search.cpp")
    part,   // a part of an identifier ("find", "any", "object", "type"; "search", "cpp")
  };
  std::string text;
  Kind kind = Kind::word;
  int group = 0;  // the same for a whole and its parts, different for each word written
};

/// The words of `text` to search for, each once, at most kMaxQueryWordsRead:
/// - words are runs of letters and digits (any script); one joined by . _ - / : or \ without a
///   space ("src/store/search.cpp", "7.10.0", "max_batch_size", "billing-api") is one whole,
/// - a whole and a camelCase or PascalCase word also give their parts that hold a letter (so a
///   version or an error number is asked for as a unit, never as its digits),
/// - common English words are left out when the query holds others (parts: always).
std::vector<QueryWord> queryWords(const std::string& text);

/// The `keep` words of `words` that the fewest memories hold (`holders`, one count each, in the
/// order of `words`; a word none holds comes last), in their order in `words`; among equally
/// held words the earlier ones. A
/// store searches at most kMaxQueryWords words, and a long question is best told apart by its
/// rarest ones: the common words of a pasted paragraph say little about which memory it means.
std::vector<QueryWord> rarestWords(const std::vector<QueryWord>& words, const std::vector<std::int64_t>& holders,
                                   std::size_t keep);

/// The texts of queryWords(text), for callers that need the words only.
std::vector<std::string> queryWordTexts(const std::string& text);

/// The names a question may give a project by: each word as written and each two neighbouring
/// words joined by "-" ("billing api": "billing-api").
std::vector<std::string> projectNameCandidates(const std::string& text);

/// The parts of an ASCII camelCase or PascalCase word ("HTTPServerError": HTTP, Server, Error;
/// "Base64Encoder": Base64, Encoder); the word itself when it has none.
std::vector<std::string_view> camelParts(std::string_view word);

/// True for a character of a script written without spaces between words (Chinese, Japanese
/// kana, Thai, Lao, Khmer, Myanmar).
bool isSpacelessScript(char32_t codePoint);
bool hasSpacelessScript(std::string_view text);

/// The code point of the UTF-8 character at text[i] and its length in bytes (a byte that does
/// not start a whole character counts as one character of one byte).
char32_t codePointAt(std::string_view text, std::size_t i, std::size_t* length);

}  // namespace service
