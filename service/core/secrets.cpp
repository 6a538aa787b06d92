// Finding and masking credentials of known forms in a memory's text; secrets.h says which forms
// and what is left alone.
#include "service/core/secrets.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

namespace service {
namespace {

// How a rule's match is read and judged. Every rule's group 1 is the secret, but an assignment's:
// its group 1 is the name, and its value follows the match.
enum class Form {
  token,        // a credential of a fixed prefix: masked unless nearly all one character
  jwt,          // masked when its first part decodes to a JSON object naming "alg"
  urlPassword,  // the password of scheme://user:password@host: masked unless a placeholder
  bearer,       // the credential of an Authorization header: masked when it looks like a secret
  basic,        // base64 of user:password: masked when it decodes to that with a real password
  userFlag,     // the password of -u/--user user:password: masked when it looks like a password
  assignment,   // NAME=value and its kin: masked when the name and the value both say credential
};

struct Rule {
  std::string_view kind;  // empty for an assignment, whose kind its name decides
  Form form;
  const char* trigger;  // what every match holds: a text without it is not searched by `pattern`
  const char* pattern;
};

// The patterns are read as Latin-1: each byte is one character, so any bytes are searched and a
// class like [^\s"'] takes the bytes of UTF-8 text as they come. \b is a boundary of ASCII words.
// The prefixes start at a word boundary so that a long word holding one ("xAKIA…") is left, and
// so that a run of repeated prefixes starts at most one attempt. A name or value of the generic
// forms takes a marker of this scanner ("[redacted: github token]") as part of itself, so that
// text masked once is cut into names and values as it was before; a value holding a marker is
// never masked again (its blank, or its brackets, are in no secret's alphabet).
constexpr Rule kRules[] = {
    {"aws access key", Form::token, "AKIA|ASIA|ABIA|ACCA", R"re(\b((?:AKIA|ASIA|ABIA|ACCA)[A-Z0-9]{16})\b)re"},
    {"github token", Form::token, "gh[pousr]_", R"re(\b(gh[pousr]_[A-Za-z0-9]{36,}))re"},
    {"github token", Form::token, "github_pat_", R"re(\b(github_pat_[A-Za-z0-9_]{60,}))re"},
    {"gitlab token", Form::token, "gl(?:pat|ptt|rt|dt)-",
     R"re(\b(gl(?:pat|ptt|rt|dt)-[A-Za-z0-9_-]{20,}(?:\.[a-z0-9]{9}\b)?))re"},
    {"slack token", Form::token, "xox[abeoprs]-", R"re(\b(xox[abeoprs]-[A-Za-z0-9-]{10,}))re"},
    {"slack token", Form::token, "xapp-", R"re(\b(xapp-[0-9]-[A-Za-z0-9-]{20,}))re"},
    {"slack webhook", Form::token, R"re(hooks\.slack\.com/)re",
     R"re((https://hooks\.slack\.com/(?:services|workflows|triggers)/[A-Za-z0-9_/+-]{20,}))re"},
    {"stripe key", Form::token, "[sr]k_(?:live|test|prod)_",
     R"re(\b((?:sk|rk)_(?:live|test|prod)_[A-Za-z0-9]{10,}))re"},
    {"google api key", Form::token, "AIza", R"re(\b(AIza[A-Za-z0-9_-]{35})(?:[^A-Za-z0-9_-]|$))re"},
    {"anthropic key", Form::token, "sk-ant-", R"re(\b(sk-ant-[a-z]{2,10}[0-9]{2}-[A-Za-z0-9_-]{20,}))re"},
    {"openai key", Form::token, "sk-(?:proj|svcacct|admin)-",
     R"re(\b(sk-(?:proj|svcacct|admin)-[A-Za-z0-9_-]{20,}))re"},
    {"openai key", Form::token, "sk-", R"re(\b(sk-[A-Za-z0-9]{32,}))re"},
    {"npm token", Form::token, "npm_", R"re(\b(npm_[A-Za-z0-9]{36,}))re"},
    {"pypi token", Form::token, "pypi-AgE", R"re(\b(pypi-AgE[A-Za-z0-9_-]{50,}))re"},
    {"twilio key", Form::token, "SK[0-9a-f]", R"re(\b(SK[0-9a-f]{32})\b)re"},
    {"sendgrid key", Form::token, R"re(SG\.)re", R"re(\b(SG\.[A-Za-z0-9_-]{16,}\.[A-Za-z0-9_-]{16,}))re"},
    {"jwt", Form::jwt, "eyJ", R"re(\b(eyJ[A-Za-z0-9_-]{4,}\.[A-Za-z0-9_-]{4,}\.[A-Za-z0-9_-]{16,}))re"},
    // The password runs to the last @ before the path, so that an @ left unescaped in it is kept.
    {"password in url", Form::urlPassword, "://",
     R"re(\b[A-Za-z][A-Za-z0-9+.-]*://[^\s:/?#@"'`<>]*:((?:\[redacted: [a-z ]+\]|[^\s/?#"'`<>])+)@)re"},
    {"bearer token", Form::bearer, "(?i)bearer",
     R"re((?i:\bbearer)[ \t]+((?:[A-Za-z0-9._~+/-]|\[redacted: [a-z ]+\])+=*))re"},
    {"bearer token", Form::bearer, "(?i)authorization",
     R"re((?i:\bauthorization)["']?[ \t]*[:=][ \t]*["']?(?i:token)[ \t]+)re"
     R"re(((?:[A-Za-z0-9._~+/-]|\[redacted: [a-z ]+\])+=*))re"},
    {"basic credentials", Form::basic, "(?i)authorization",
     R"re((?i:\bauthorization)["']?[ \t]*[:=][ \t]*["']?(?i:basic)[ \t]+)re"
     R"re(((?:[A-Za-z0-9+/]|\[redacted: [a-z ]+\])+={0,2})(?:[^A-Za-z0-9_.-]|$))re"},
    {"password", Form::userFlag, "-u|--user",
     R"re((?:^|\s)(?:-u|--user)[ \t]+["']?[^\s:"']+:((?:\[redacted: [a-z ]+\]|[^\s"'])+))re"},
    // An assignment's name and operator (= : := => ?=); its value is read by ValueReader. The name
    // holds one of the words, which nameKind then looks at whole.
    {"", Form::assignment, "(?i)key|token|secret|pass|pwd|credential",
     R"re(((?:[A-Za-z0-9_.-]|\[redacted: [a-z ]+\])*(?i:key|token|secret|pass|pwd|credential))re"
     R"re((?:[A-Za-z0-9_.-]|\[redacted: [a-z ]+\])*)["']?[ \t]*(?:=>|:=|\?=|[:=])[ \t]*)re"},
};
constexpr std::size_t kRuleCount = std::size(kRules);

// The line that opens a private key block; the block itself is read by privateKeyEnd.
constexpr const char* kPrivateKeyTrigger = "-----BEGIN";
constexpr const char* kPrivateKeyHeader = R"re(-----BEGIN[ A-Z0-9]{0,32}PRIVATE KEY(?: BLOCK)?-----)re";
constexpr std::string_view kPrivateKeyKind = "private key";
// No key is longer (an RSA key of 16,384 bits takes about 12 KiB).
constexpr std::size_t kMaxKeyBlock = 64 * 1024;
// No match of another rule that holds a credential is longer (a JWT of many claims, a name and
// a value of the longest judged).
constexpr std::size_t kMaxMatch = 16 * 1024;

// Bounds of an assignment's value.
constexpr std::size_t kSecretMin = 16;
constexpr std::size_t kSecretMax = 1024;
constexpr double kSecretEntropy = 3.0;
constexpr std::size_t kPasswordMin = 6;
constexpr std::size_t kPasswordMax = 256;
constexpr double kPasswordEntropy = 2.0;
// A token of a fixed prefix below this (bits a character, over the whole token) is a placeholder.
constexpr double kTokenEntropy = 2.0;
// Passes over a text at most (see scanSecrets); one more than any text needs that is not made to
// defeat the scanner.
constexpr int kMaxPasses = 8;

bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return isLower(c) || isUpper(c); }
bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }
bool isBase64(char c) { return isAlnum(c) || c == '+' || c == '/' || c == '='; }
char toLower(char c) { return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// What a secret is replaced by: "[redacted: KIND]".
constexpr std::string_view kMarkerOpen = "[redacted: ";
std::size_t markerLength(std::string_view kind) { return kMarkerOpen.size() + kind.size() + 1; }

// The length of the marker that starts at `at`, or 0 when none does.
std::size_t markerAt(std::string_view text, std::size_t at) {
  if (text.substr(at, kMarkerOpen.size()) != kMarkerOpen) return 0;
  std::size_t i = at + kMarkerOpen.size();
  const std::size_t kindBegin = i;
  while (i < text.size() && (isLower(text[i]) || text[i] == ' ')) ++i;
  return i > kindBegin && i < text.size() && text[i] == ']' ? i + 1 - at : 0;
}

// Shannon entropy of the bytes of `text`, in bits a byte.
double entropy(std::string_view text) {
  std::array<std::size_t, 256> counts{};
  for (const char c : text) ++counts[static_cast<unsigned char>(c)];
  double bits = 0;
  const auto n = static_cast<double>(text.size());
  for (const std::size_t count : counts) {
    if (count == 0) continue;
    const double p = static_cast<double>(count) / n;
    bits -= p * std::log2(p);
  }
  return bits;
}

// How many different characters `text` holds, a UTF-8 sequence counted by its first byte (so
// that "•••" is one character, not three).
std::size_t distinctCharacters(std::string_view text) {
  std::array<bool, 256> seen{};
  std::size_t distinct = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 && byte < 0xC0) continue;
    if (!seen[byte]) {
      seen[byte] = true;
      ++distinct;
    }
  }
  return distinct;
}

// A value that stands for a secret rather than being one: a variable or template (${VAR},
// $VAR, {{ var }}, <your-key>, %s), a mask (***, xxx, •••), or a word people write in the place
// of one (changeme, YOUR_TOKEN_HERE, redacted).
bool isPlaceholder(std::string_view value) {
  if (value.empty()) return true;
  const char first = value.front();
  if (first == '$' || first == '<' || first == '{' || first == '%') return true;
  if (contains(value, "${") || contains(value, "{{") || contains(value, kMarkerOpen)) return true;
  if (distinctCharacters(value) <= 2) return true;
  std::string plain;  // the letters and digits, in lower case
  for (const char c : value) {
    if (isAlnum(c)) plain += toLower(c);
  }
  static constexpr std::string_view kWords[] = {"changeme",  "password",   "passwd",      "pass",     "pwd",
                                                "secret",    "token",      "apikey",      "example",  "sample",
                                                "dummy",     "fake",       "test",        "testing",  "foo",
                                                "bar",       "foobar",     "none",        "null",     "nil",
                                                "empty",     "undefined",  "todo",        "tbd",      "redacted",
                                                "hidden",    "masked",     "placeholder", "value",    "default",
                                                "notset",    "unset",      "required",    "optional", "string",
                                                "secretkey", "mypassword", "abc",         "xyz",      "123",
                                                "1234",      "12345",      "123456"};
  if (std::find(std::begin(kWords), std::end(kWords), plain) != std::end(kWords)) return true;
  return plain.starts_with("your") || plain.starts_with("insert") || plain.starts_with("replace") ||
         plain.starts_with("enter") || plain.ends_with("here");
}

// True when `value` is words rather than random characters: letters only, joined by _ - . or by
// camelCase, every word two letters or more but a first one of one (process.env.API_KEY,
// getPassword, change_me, kMemberKeyPrefix). A random string of letters breaks into one-letter
// words somewhere past its first (xKqPmZtR: x, Kq, Pm, Zt, R).
bool isWordy(std::string_view value) {
  std::size_t word = 0;   // letters of the current word
  std::size_t words = 0;  // words ended before it
  const auto endWord = [&] {
    const bool ok = word != 1 || words == 0;
    if (word > 0) ++words;
    word = 0;
    return ok;
  };
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '_' || c == '-' || c == '.') {
      if (!endWord()) return false;
      continue;
    }
    if (!isAlpha(c)) return false;
    // A word starts at a capital after a small letter, and at the last capital of a run that a
    // small letter follows (HTTPServer: HTTP, Server).
    if (isUpper(c) && i > 0 &&
        (isLower(value[i - 1]) || (isUpper(value[i - 1]) && i + 1 < value.size() && isLower(value[i + 1])))) {
      if (!endWord()) return false;
    }
    ++word;
  }
  return word != 1 || words == 0;
}

// A file path: /etc/…, ./…, ../…, ~/…. For a secret's value, whose base64 may start with a slash
// too, a path must also hold another slash and neither + nor =.
bool isPath(std::string_view value, bool base64Possible) {
  const bool start = value.starts_with('/') || value.starts_with("./") || value.starts_with("../") ||
                     value.starts_with("~/");
  if (!start || !base64Possible) return start;
  return value.find('/', 1) != std::string_view::npos && value.find_first_of("+=") == std::string_view::npos;
}

// True when `text` is capitalised words with runs of digits between them (Ed25519PrivateKey: Ed,
// 25519, Private, Key; X509KeyUsageExtension), as the names of code are. A random token breaks
// into one-letter words somewhere past its first (aB3x: a, B, x), and hex has no capitals.
bool isCapitalisedWords(std::string_view segment) {
  std::size_t capitalised = 0, words = 0, word = 0, wordStart = 0;
  for (std::size_t i = 0; i <= segment.size(); ++i) {
    const bool ends = i == segment.size() || !isAlpha(segment[i]) ||
                      (isUpper(segment[i]) && i > 0 && isLower(segment[i - 1]));
    if (ends && word > 0) {
      if (word == 1 && words > 0) return false;
      if (word >= 3 && isUpper(segment[wordStart]) && isLower(segment[wordStart + 1])) ++capitalised;
      ++words;
      word = 0;
    }
    if (i < segment.size() && isAlpha(segment[i])) {
      if (word == 0) wordStart = i;
      ++word;
    }
  }
  return capitalised >= 2;
}

// True when a value is code rather than a credential: it names a member or a scope
// (self._lib.NID_aes_256_cbc, std::move, win32api.RegOpenKeyEx, config?.core), or it is called
// (`calledAfter`: a parenthesis follows it).
bool isCode(std::string_view value, bool calledAfter) {
  if (calledAfter || contains(value, "::") || contains(value, "->") || contains(value, "?.")) return true;
  if (!contains(value, ".")) return false;
  bool named = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= value.size(); ++i) {
    if (i < value.size() && value[i] != '.') continue;
    const std::string_view segment = value.substr(start, i - start);
    if (segment.empty() || isDigit(segment[0])) return false;
    for (const char c : segment) {
      if (!isAlnum(c) && c != '_') return false;
    }
    // A member's name: letters and underscores (_lib, RegOpenKeyEx), or capitalised words.
    const bool letters = segment.size() >= 3 &&
                         std::all_of(segment.begin(), segment.end(), [](char c) { return isAlpha(c) || c == '_'; });
    if (start > 0 && (letters || isCapitalisedWords(segment))) named = true;
    start = i + 1;
  }
  return named;
}

// A value to mask under a name of a key, token or secret: base64, hex or the like, with digits
// or both cases, and random enough.
bool looksLikeSecret(std::string_view value, bool calledAfter = false) {
  if (value.size() < kSecretMin || value.size() > kSecretMax) return false;
  std::size_t lower = 0, upper = 0, digits = 0;
  for (const char c : value) {
    if (isLower(c)) {
      ++lower;
    } else if (isUpper(c)) {
      ++upper;
    } else if (isDigit(c)) {
      ++digits;
    } else if (c != '+' && c != '/' && c != '=' && c != '_' && c != '.' && c != '~' && c != '-') {
      return false;
    }
  }
  if (digits < 2 && (lower == 0 || upper == 0)) return false;
  if (isPath(value, true) || isPlaceholder(value) || isWordy(value) || isCode(value, calledAfter)) return false;
  // Nor is the name of something in code (X509KeyUsageExtension): no key is made of words.
  if (std::all_of(value.begin(), value.end(), [](char c) { return isAlnum(c) || c == '_'; }) &&
      isCapitalisedWords(value)) {
    return false;
  }
  return entropy(value) >= kSecretEntropy;
}

// A value to mask under a password's name: no blanks, two classes of characters or more.
bool looksLikePassword(std::string_view value, bool calledAfter = false) {
  if (value.size() < kPasswordMin || value.size() > kPasswordMax) return false;
  bool lower = false, upper = false, digit = false, other = false;
  for (const char c : value) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '\x7f') return false;
    lower |= isLower(c);
    upper |= isUpper(c);
    digit |= isDigit(c);
    other |= !isAlnum(c);
  }
  if (int{lower} + int{upper} + int{digit} + int{other} < 2) return false;
  if (isPath(value, false) || contains(value, "://") || isPlaceholder(value) || isWordy(value) ||
      isCode(value, calledAfter)) {
    return false;
  }
  return entropy(value) >= kPasswordEntropy;
}

// The words of a name in lower case: AWS_SECRET_ACCESS_KEY → aws secret access key, apiKey →
// api key, DBPassword → db password. Digits, punctuation and blanks only separate words.
std::vector<std::string> nameWords(std::string_view name) {
  std::vector<std::string> words;
  std::string word;
  const auto flush = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!isAlpha(c)) {
      flush();
      continue;
    }
    if (isUpper(c) && i > 0 &&
        (isLower(name[i - 1]) || (isUpper(name[i - 1]) && i + 1 < name.size() && isLower(name[i + 1])))) {
      flush();
    }
    word += toLower(c);
  }
  flush();
  return words;
}

template <std::size_t N>
bool oneOf(std::string_view word, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), word) != std::end(list);
}

enum class NameKind { none, secret, password };

// Whether a name is that of a credential. A word of the name must say so (password, pwd, token,
// secret, key, apikey …); the name must not say that the value is something else: public, or a
// last word like id, url, type, hash; nor be a key of data (primary key, sort key, cache key).
NameKind nameKind(const std::vector<std::string>& words) {
  static constexpr std::string_view kNotCredential[] = {"public", "publishable", "pub"};
  static constexpr std::string_view kNotLast[] =
      {"id",       "ids",         "name",   "names",    "file",       "files",    "path",        "paths",    "url",
       "urls",     "uri",         "dir",    "type",     "types",      "length",   "len",         "size",     "count",
       "limit",    "prefix",      "suffix", "env",      "var",        "field",    "header",      "format",   "version",
       "ttl",      "timeout",     "expiry", "expires",  "expiration", "rotation", "hint",        "policy",   "provider",
       "strategy", "method",      "mode",   "required", "enabled",    "min",      "max",         "pattern",  "regex",
       "label",    "description", "help",   "hash",     "hashed",     "digest",   "fingerprint", "location", "rate"};
  static constexpr std::string_view kDataKeys[] = {"primary",     "foreign", "sort",   "cache",       "partition",
                                                   "idempotency", "routing", "shard",  "hash",        "range",
                                                   "lookup",      "dedup",   "object", "translation", "composite",
                                                   "unique",      "index",   "row",    "cluster",     "group",
                                                   "map",         "dict"};
  static constexpr std::string_view kKeyWords[] = {"apikey",     "accesskey", "secretkey",  "privatekey",
                                                   "authkey",    "masterkey", "signingkey", "encryptionkey",
                                                   "licensekey", "hmackey",   "sshkey"};
  if (words.empty() || oneOf(words.back(), kNotLast)) return NameKind::none;
  bool password = false, secret = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (oneOf(w, kNotCredential)) return NameKind::none;
    if (w == "pass" || w == "pwd" || w == "passphrase" || w.ends_with("password") || w.ends_with("passwd")) {
      password = true;
    } else if (w.ends_with("token") || w.ends_with("secret") || w == "credential" || w == "credentials" ||
               oneOf(w, kKeyWords)) {
      secret = true;
    } else if (w == "key" && !(i > 0 && oneOf(words[i - 1], kDataKeys))) {
      secret = true;
    }
  }
  return password ? NameKind::password : secret ? NameKind::secret : NameKind::none;
}

// The bytes base64 (standard or URL alphabet, padding optional) stands for; nullopt when it is
// not base64.
std::optional<std::string> decodeBase64(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int held = 0;
  for (const char c : text) {
    int v;
    if (isUpper(c)) {
      v = c - 'A';
    } else if (isLower(c)) {
      v = c - 'a' + 26;
    } else if (isDigit(c)) {
      v = c - '0' + 52;
    } else if (c == '+' || c == '-') {
      v = 62;
    } else if (c == '/' || c == '_') {
      v = 63;
    } else {
      return std::nullopt;
    }
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out += static_cast<char>((bits >> held) & 0xFF);
    }
  }
  return out;
}

// A JSON Web Token's first part is base64url of a JSON object naming its algorithm.
bool isJwt(std::string_view token) {
  const std::string_view header = token.substr(0, token.find('.'));
  if (header.size() > 4096) return false;
  const std::optional<std::string> decoded = decodeBase64(header);
  if (!decoded) return false;
  const nlohmann::json json = nlohmann::json::parse(*decoded, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return false;
  const auto alg = json.find("alg");
  return alg != json.end() && alg->is_string();
}

// Basic credentials are base64 of user:password, the password real.
bool isBasicCredentials(std::string_view value) {
  const std::optional<std::string> decoded = decodeBase64(value);
  if (!decoded) return false;
  const std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return false;
  for (const char c : *decoded) {
    if (static_cast<unsigned char>(c) < ' ' || c == '\x7f') return false;
  }
  return !isPlaceholder(std::string_view(*decoded).substr(colon + 1));
}

// True when a line ends at `i`: at a line feed, or at the two characters \n that stand for one in
// a JSON or shell string (so that a key kept in a JSON file is read as the lines it stands for);
// `after` is then where the next line starts.
bool lineBreakAt(std::string_view text, std::size_t i, std::size_t* after) {
  if (text[i] == '\n') {
    *after = i + 1;
    return true;
  }
  if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
    *after = i + 2;
    return true;
  }
  return false;
}

// What one line of a private key block is.
enum class KeyLineKind {
  blank,
  header,     // Proc-Type: 4,ENCRYPTED, DEK-Info: …, Version: …, Comment: …
  body,       // base64: one chunk of 16 or more, several of 16 or more, or a PGP checksum (=…)
  shortBody,  // one short chunk of base64: the key's last line, if the end line follows
  footer,     // -----END … -----
  other,      // anything else: the block has ended
};

struct KeyLine {
  KeyLineKind kind;
  std::size_t contentEnd;  // after the line's last byte that belongs to the key
  std::size_t next;        // where the next line starts
};

// Reads the line of a key block at `pos`, looking at no byte at or past `limit` and, on a line
// that is not part of a key, at no more of it than it takes to tell.
KeyLine readKeyLine(std::string_view text, std::size_t pos, std::size_t limit) {
  std::size_t i = pos;
  const auto blankAt = [&](std::size_t at) {
    return text[at] == ' ' || text[at] == '\t' || text[at] == '\r' ||
           (text[at] == '\\' && at + 1 < limit && text[at + 1] == 'r');
  };
  const auto skipBlanks = [&] {
    while (i < limit && blankAt(i)) i += text[i] == '\\' ? 2 : 1;
  };
  skipBlanks();
  const std::size_t start = i;
  std::size_t after = 0;
  if (i >= limit) return {KeyLineKind::blank, start, limit};
  if (lineBreakAt(text, i, &after)) return {KeyLineKind::blank, start, after};
  if (text.substr(i, 8) == "-----END") {
    // It ends with its closing dashes, or, without them, with its line (at most 80 bytes), so
    // that no word runs on from it.
    std::size_t j = i + 8;
    while (j < limit && j < i + 80 && !lineBreakAt(text, j, &after) && text.substr(j, 5) != "-----") ++j;
    const std::size_t end = text.substr(j, 5) == "-----" ? j + 5 : j;
    return {KeyLineKind::footer, end, end};
  }
  // A header line: a capitalised name of letters, digits and dashes, ": ", then its value.
  if (isUpper(text[i])) {
    std::size_t j = i;
    while (j < limit && j < i + 40 && (isAlnum(text[j]) || text[j] == '-')) ++j;
    if (j + 1 < limit && text[j] == ':' && text[j + 1] == ' ') {
      for (std::size_t k = j; k < limit && k < i + 256; ++k) {
        // A line with a marker of this scanner in it is not one of a key's (so that masking the
        // value of such a line, line breaks and all, never makes a block of what was none).
        if (text[k] == '[' && markerAt(text, k) > 0) break;
        if (lineBreakAt(text, k, &after)) return {KeyLineKind::header, k, after};
      }
      return {KeyLineKind::other, start, start};
    }
  }
  // Base64 in chunks with blanks between them.
  std::size_t chunks = 0, shortChunks = 0, lastChunk = 0, contentEnd = start;
  bool checksum = false;
  while (i < limit) {
    const std::size_t chunkStart = i;
    while (i < limit && isBase64(text[i])) ++i;
    if (i == chunkStart) return {KeyLineKind::other, start, start};
    if (chunks == 0) checksum = text[chunkStart] == '=';
    ++chunks;
    lastChunk = i - chunkStart;
    if (lastChunk < 16) ++shortChunks;
    contentEnd = i;
    skipBlanks();
    if (i >= limit) {
      after = limit;
      break;
    }
    if (lineBreakAt(text, i, &after)) break;
    if (text.substr(i, 8) == "-----END") {
      // The end line follows on the same line: the next line read starts there.
      after = i;
      if (shortChunks > 1 || (shortChunks == 1 && lastChunk >= 16)) return {KeyLineKind::other, start, start};
      return {KeyLineKind::body, contentEnd, after};
    }
  }
  if (shortChunks == 0 || (chunks == 1 && checksum)) return {KeyLineKind::body, contentEnd, after};
  if (shortChunks == 1 && lastChunk < 16) return {KeyLineKind::shortBody, contentEnd, after};
  return {KeyLineKind::other, start, start};
}

// The end of the private key block whose first line ends at `from`: after its END line, or,
// for a block cut short, after its last line of base64. npos when no base64 follows the first
// line (a BEGIN line quoted in prose).
std::size_t privateKeyEnd(std::string_view text, std::size_t from) {
  const std::size_t limit = std::min(text.size(), from + kMaxKeyBlock);
  std::size_t pos = from, end = std::string_view::npos;
  int blanks = 0;
  bool pendingShort = false;  // the last line read was a short chunk: it counts if the END line follows
  while (pos < limit) {
    const KeyLine line = readKeyLine(text, pos, limit);
    if (line.kind == KeyLineKind::footer) {
      return end != std::string_view::npos || pendingShort ? line.contentEnd : std::string_view::npos;
    }
    if (pendingShort || line.kind == KeyLineKind::other) break;
    switch (line.kind) {
      case KeyLineKind::blank:
        if (++blanks > 3) return end;
        break;
      case KeyLineKind::header:
        if (end != std::string_view::npos) return end;
        break;
      case KeyLineKind::body: end = line.contentEnd; break;
      case KeyLineKind::shortBody: pendingShort = true; break;
      case KeyLineKind::footer:
      case KeyLineKind::other: break;
    }
    if (line.next <= pos) break;
    pos = line.next;
  }
  return end;
}

// Where an assignment's value lies: [begin, end), and whether it is bare (not in quotes).
struct Value {
  std::size_t begin;
  std::size_t end;
  bool bare;
};

// Reads the values of a text's assignments, in the order of the text: inside a pair of quotes on
// one line, or a bare run up to a blank, a quote or a delimiter of code (a marker of this scanner
// taken whole into it). Each byte is looked at a bounded number of times, however many
// assignments share a line or a run: the next quote and line feed, and the end of the run last
// read, are kept.
class ValueReader {
 public:
  explicit ValueReader(std::string_view text) : text_(text) {}

  // The value that starts at `at`, the first byte after an operator and its blanks; `at` grows
  // from one call to the next.
  std::optional<Value> read(std::size_t at) {
    if (at >= text_.size()) return std::nullopt;
    const char c = text_[at];
    if (c == '"' || c == '\'') {
      const std::size_t close = next(c, at + 1, c == '"' ? nextDouble_ : nextSingle_);
      const std::size_t line = next('\n', at + 1, nextLine_);
      if (close >= line) return std::nullopt;
      return Value{at + 1, close, false};
    }
    if (markerAt(text_, at) == 0 && (stops(c) || c == '=' || c == ':')) return std::nullopt;
    if (at < runBegin_ || at >= runEnd_) {
      runBegin_ = at;
      runEnd_ = at;
      while (runEnd_ < text_.size()) {
        const std::size_t marker = markerAt(text_, runEnd_);
        if (marker > 0) {
          runEnd_ += marker;
        } else if (stops(text_[runEnd_])) {
          break;
        } else {
          ++runEnd_;
        }
      }
    }
    return Value{at, runEnd_, true};
  }

 private:
  static bool stops(char c) {
    return static_cast<unsigned char>(c) <= ' ' ||
           std::string_view("\"'`,;&()<>[]{}").find(c) != std::string_view::npos;
  }

  // The first `c` at or after `from` (or the text's end), `cache` the last one found.
  std::size_t next(char c, std::size_t from, std::size_t& cache) const {
    if (cache == kUnknown || cache < from) {
      const std::size_t found = text_.find(c, from);
      cache = found == std::string_view::npos ? text_.size() : found;
    }
    return cache;
  }

  static constexpr std::size_t kUnknown = std::string_view::npos;
  std::string_view text_;
  std::size_t nextDouble_ = kUnknown, nextSingle_ = kUnknown, nextLine_ = kUnknown;
  std::size_t runBegin_ = 0, runEnd_ = 0;
};

// A secret found before the overlaps are settled.
struct Candidate {
  std::size_t begin;
  std::size_t end;
  std::string_view kind;
};

// A token, key or JWT of its own form, found before the others (see scanOnce).
bool isKnownForm(Form form) { return form == Form::token || form == Form::jwt; }

// The bytes that a span of a masked text stood for: each marker in it given back its secret.
class Unmasker {
 public:
  // `text` is `original` with `found` (in order, none overlapping) masked.
  Unmasker(std::string_view original, const std::vector<SecretFinding>* found) : original_(original) {
    if (found == nullptr) return;
    std::size_t shift = 0;  // masked offset minus original offset, after the markers so far
    for (const SecretFinding& f : *found) {
      const std::size_t begin = f.offset + shift;
      markers_.push_back({begin, begin + markerLength(f.kind), f.offset, f.offset + f.length});
      shift = markers_.back().end - markers_.back().originalEnd;
    }
  }

  // Where the masked bytes [begin, end) lie in the original, each marker they touch taken whole.
  std::pair<std::size_t, std::size_t> span(std::size_t begin, std::size_t end) const {
    auto first = std::lower_bound(markers_.begin(), markers_.end(), begin,
                                  [](const Marker& marker, std::size_t at) { return marker.end <= at; });
    auto last = std::lower_bound(markers_.begin(), markers_.end(), end,
                                 [](const Marker& marker, std::size_t at) { return marker.end < at; });
    const std::size_t from = first != markers_.end() && first->begin <= begin ? first->originalBegin
                                                                              : toOriginal(begin, first);
    const std::size_t to = last != markers_.end() && last->begin < end ? last->originalEnd : toOriginal(end, last);
    return {from, to};
  }

  // What the masked bytes [begin, end) stood for; `end` never inside a marker but at its end.
  std::string bytes(std::size_t begin, std::size_t end) const {
    std::string out;
    auto m = std::lower_bound(markers_.begin(), markers_.end(), begin,
                              [](const Marker& marker, std::size_t at) { return marker.end <= at; });
    std::size_t at = begin;
    while (at < end) {
      if (m == markers_.end() || m->begin >= end) {
        out.append(original_.substr(toOriginal(at, m), end - at));
        break;
      }
      if (at < m->begin) {
        out.append(original_.substr(toOriginal(at, m), m->begin - at));
        at = m->begin;
      }
      out.append(original_.substr(m->originalBegin, m->originalEnd - m->originalBegin));
      at = m->end;
      ++m;
    }
    return out;
  }

 private:
  struct Marker {
    std::size_t begin, end;  // in the masked text
    std::size_t originalBegin, originalEnd;
  };

  // The original offset of masked offset `at`, outside every marker; `next` the first marker
  // after it.
  std::size_t toOriginal(std::size_t at, std::vector<Marker>::const_iterator next) const {
    if (next == markers_.begin()) return at;
    const Marker& before = *std::prev(next);
    return before.originalEnd + (at - before.end);
  }

  std::string_view original_;
  std::vector<Marker> markers_;
};

class Scanner {
 public:
  Scanner() : set_(options(kSetMemory), RE2::UNANCHORED) {
    bool added = true;
    for (const Rule& rule : kRules) {
      rules_.push_back(std::make_unique<RE2>(rule.pattern, options(kRuleMemory)));
      added = added && set_.Add(rule.trigger, nullptr) == static_cast<int>(rules_.size()) - 1;
    }
    header_ = std::make_unique<RE2>(kPrivateKeyHeader, options(kRuleMemory));
    added = added && set_.Add(kPrivateKeyTrigger, nullptr) == static_cast<int>(kRuleCount);
    setReady_ = added && set_.Compile();
  }

  // Which rules may match somewhere in `text` (the last entry: the key blocks' rule). The set of
  // triggers tells it in one pass over the text; its automaton is small (a few hundred states:
  // the triggers are short literals), so the pass costs the same whatever the text holds. When
  // the set cannot tell (its automaton out of memory all the same), every rule may.
  using Triggered = std::array<bool, kRuleCount + 1>;
  Triggered triggered(std::string_view text) const {
    Triggered run{};
    std::vector<int> hits;
    RE2::Set::ErrorInfo error{RE2::Set::kNoError};
    if (!setReady_ ||
        (!set_.Match(re2::StringPiece(text.data(), text.size()), &hits, &error) && error.kind != RE2::Set::kNoError)) {
      run.fill(true);
      return run;
    }
    for (const int hit : hits) {
      if (hit >= 0 && static_cast<std::size_t>(hit) < run.size()) run[static_cast<std::size_t>(hit)] = true;
    }
    return run;
  }

  // The candidates of `text` of the known forms (`known`: tokens, JWTs, key blocks) or of the
  // others, among the rules `run` names. `source` gives what the bytes of `text` stood for, to
  // judge a value holding a marker by. (The others are read in the text with the known forms
  // masked; the rules that text triggers are the original's: no marker holds a trigger of
  // theirs that a name or a value could use.)
  std::vector<Candidate> candidates(std::string_view text, bool known, const Triggered& run,
                                    const Unmasker& source) const {
    std::vector<Candidate> out;
    for (std::size_t i = 0; i < kRuleCount; ++i) {
      if (isKnownForm(kRules[i].form) != known || !run[i] || !rules_[i]->ok()) continue;
      if (kRules[i].form == Form::assignment) {
        searchAssignments(*rules_[i], text, source, out);
      } else {
        searchRule(kRules[i], *rules_[i], text, source, out);
      }
    }
    if (known && run[kRuleCount] && header_->ok()) searchPrivateKeys(text, out);
    return out;
  }

 private:
  static constexpr std::int64_t kSetMemory = 8 << 20;
  static constexpr std::int64_t kRuleMemory = 8 << 20;

  static RE2::Options options(std::int64_t memory) {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_max_mem(memory);
    // The service's log is no place for the library's notes (every pattern is tried by the tests).
    options.set_log_errors(false);
    return options;
  }

  // Every match of one rule but the assignments, judged.
  static void searchRule(const Rule& rule, const RE2& re, std::string_view text, const Unmasker& source,
                         std::vector<Candidate>& out) {
    const re2::StringPiece whole(text.data(), text.size());
    std::array<re2::StringPiece, 5> group;
    const int groups = std::min(re.NumberOfCapturingGroups() + 1, static_cast<int>(group.size()));
    const auto offset = [&](const re2::StringPiece& g) { return static_cast<std::size_t>(g.data() - text.data()); };
    std::size_t pos = 0;
    re2::StringPiece span;
    // The match is found first (by automata alone, fast), its groups then read on its bytes only;
    // a match longer than any credential is passed over unread.
    while (pos <= text.size() && re.Match(whole, pos, text.size(), RE2::UNANCHORED, &span, 1)) {
      const std::size_t matchBegin = offset(span), matchEnd = matchBegin + span.size();
      if (span.size() > kMaxMatch || !re.Match(whole, matchBegin, matchEnd, RE2::ANCHOR_BOTH, group.data(), groups)) {
        pos = std::max(matchEnd, matchBegin + 1);
        continue;
      }
      if (group[1].data() == nullptr) {
        pos = std::max(matchEnd, matchBegin + 1);
        continue;
      }
      const std::size_t begin = offset(group[1]);
      std::size_t end = begin + group[1].size();
      // A known form's search goes on after it; another's from the start of its secret, so that a
      // header's keyword in a value judged is searched for too ("Bearer Bearer abc…").
      pos = std::max(isKnownForm(rule.form) ? end : begin, matchBegin + 1);
      // A header credential that ends a sentence leaves it its full stop.
      if (rule.form == Form::bearer) {
        while (end > begin && text[end - 1] == '.') --end;
      }
      const std::string value = isKnownForm(rule.form) ? std::string(text.substr(begin, end - begin))
                                                       : source.bytes(begin, end);
      bool keep = false;
      switch (rule.form) {
        case Form::token: keep = entropy(value) >= kTokenEntropy; break;
        case Form::jwt: keep = isJwt(value); break;
        case Form::urlPassword: keep = !isPlaceholder(value); break;
        case Form::bearer: keep = looksLikeSecret(value); break;
        case Form::basic: keep = isBasicCredentials(value); break;
        case Form::userFlag: keep = looksLikePassword(value); break;
        case Form::assignment: break;  // searchAssignments
      }
      if (keep) out.push_back({begin, end, rule.kind});
    }
  }

  // Every assignment, judged by its name and its value. Each name and operator is found once (a
  // search goes on from the operator, so a name in the value of another is found too); the
  // name's words are read without the markers in it, so that a name reads the same before a
  // secret beside it is masked and after.
  static void searchAssignments(const RE2& re, std::string_view text, const Unmasker& source,
                                std::vector<Candidate>& out) {
    const re2::StringPiece whole(text.data(), text.size());
    const auto offset = [&](const re2::StringPiece& g) { return static_cast<std::size_t>(g.data() - text.data()); };
    re2::StringPiece match;
    ValueReader values(text);
    std::size_t pos = 0;
    // Found by automata alone (no groups): the name is the match less the operator, its blanks
    // and a closing quote, taken off its end.
    while (pos < text.size() && re.Match(whole, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
      const std::size_t matchBegin = offset(match), matchEnd = matchBegin + match.size();
      pos = std::max(matchEnd, matchBegin + 1);
      const std::optional<Value> found = values.read(matchEnd);
      if (!found) continue;
      std::size_t end = found->end;
      // A bare value that ends a sentence leaves it its full stop.
      if (found->bare) {
        while (end > found->begin && text[end - 1] == '.') --end;
      }
      if (end - found->begin > kSecretMax) continue;
      const std::string value = source.bytes(found->begin, end);
      const std::vector<std::string> words =
          nameWords(withoutMarkers(assignedName(text.substr(matchBegin, matchEnd - matchBegin))));
      const NameKind name = nameKind(words);
      const bool called = found->bare && end < text.size() && text[end] == '(';
      if (name == NameKind::password && looksLikePassword(value, called)) {
        out.push_back({found->begin, end, "password"});
      } else if (name == NameKind::secret && looksLikeSecret(value, called)) {
        const bool aws = std::find(words.begin(), words.end(), "aws") != words.end() &&
                         std::find(words.begin(), words.end(), "secret") != words.end();
        const bool awsValue = value.size() == 40 && std::all_of(value.begin(), value.end(), [](char c) {
                                return isAlnum(c) || c == '/' || c == '+';
                              });
        out.push_back({found->begin, end, aws && awsValue ? "aws secret key" : "secret"});
      }
    }
  }

  // The name of a match of the assignment rule: NAME["']?[ \t]*OPERATOR[ \t]*, with OPERATOR one of
  // => := ?= : =.
  static std::string_view assignedName(std::string_view match) {
    const auto dropBlanks = [&] {
      while (!match.empty() && (match.back() == ' ' || match.back() == '\t')) match.remove_suffix(1);
    };
    dropBlanks();
    const bool pair = match.ends_with("=>") || match.ends_with(":=") || match.ends_with("?=");
    match.remove_suffix(std::min<std::size_t>(match.size(), pair ? 2 : 1));
    dropBlanks();
    if (!match.empty() && (match.back() == '"' || match.back() == '\'')) match.remove_suffix(1);
    return match;
  }

  // `name` with each marker in it made blanks.
  static std::string withoutMarkers(std::string_view name) {
    std::string plain(name);
    for (std::size_t i = 0; i < plain.size();) {
      const std::size_t marker = markerAt(plain, i);
      std::fill_n(plain.begin() + static_cast<std::ptrdiff_t>(i), marker, ' ');
      i += std::max<std::size_t>(marker, 1);
    }
    return plain;
  }

  void searchPrivateKeys(std::string_view text, std::vector<Candidate>& out) const {
    const re2::StringPiece whole(text.data(), text.size());
    re2::StringPiece header;
    std::size_t pos = 0;
    while (pos < text.size() && header_->Match(whole, pos, text.size(), RE2::UNANCHORED, &header, 1)) {
      const auto begin = static_cast<std::size_t>(header.data() - text.data());
      const std::size_t headerEnd = begin + header.size();
      const std::size_t end = privateKeyEnd(text, headerEnd);
      if (end == std::string_view::npos) {
        pos = begin + 1;  // the next header may begin with this one's closing dashes
        continue;
      }
      out.push_back({begin, end, kPrivateKeyKind});
      pos = end;
    }
  }

  RE2::Set set_;
  std::vector<std::unique_ptr<RE2>> rules_;
  std::unique_ptr<RE2> header_;
  bool setReady_ = false;
};

const Scanner& scanner() {
  static const Scanner instance;
  return instance;
}

// The findings among `candidates`: where some overlap, one finding covers them all, named as the
// longest of them (a key block that a token runs into is a key block; neither is left in part).
std::vector<SecretFinding> settle(std::vector<Candidate> candidates) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.begin < b.begin; });
  std::vector<SecretFinding> found;
  std::size_t end = 0, longest = 0;
  for (const Candidate& c : candidates) {
    if (c.end <= c.begin) continue;
    if (found.empty() || c.begin >= end) {
      found.push_back({std::string(c.kind), c.begin, c.end - c.begin});
      end = c.end;
      longest = c.end - c.begin;
      continue;
    }
    if (c.end - c.begin > longest) {
      found.back().kind = std::string(c.kind);
      longest = c.end - c.begin;
    }
    end = std::max(end, c.end);
    found.back().length = end - found.back().offset;
  }
  return found;
}

// `text` with each finding (in order, none overlapping) replaced by its marker.
std::string maskText(std::string_view text, const std::vector<SecretFinding>& found) {
  if (found.empty()) return std::string(text);
  std::string masked;
  masked.reserve(text.size());
  std::size_t at = 0;
  for (const SecretFinding& f : found) {
    masked.append(text.substr(at, f.offset - at));
    masked += kMarkerOpen;
    masked += f.kind;
    masked += ']';
    at = f.offset + f.length;
  }
  masked.append(text.substr(at));
  return masked;
}

// The findings of the original text once `more`, found in the text `found` masked, are added:
// each of `more` is taken back to the original's bytes, covering whole any marker it takes in,
// and named as the first of them (a password whose value is a github token is a github token).
std::vector<SecretFinding> mergeFindings(std::vector<SecretFinding> found, const std::vector<SecretFinding>& more) {
  const Unmasker unmasker({}, &found);
  std::vector<SecretFinding> merged;
  for (const SecretFinding& f : more) {
    const std::pair<std::size_t, std::size_t> span = unmasker.span(f.offset, f.offset + f.length);
    const std::size_t begin = span.first, end = span.second;
    const auto inside = [&](const SecretFinding& old) { return old.offset >= begin && old.offset + old.length <= end; };
    const auto first = std::find_if(found.begin(), found.end(), inside);
    merged.push_back({first != found.end() ? first->kind : f.kind, begin, end - begin});
  }
  for (const SecretFinding& f : merged) {
    std::erase_if(found, [&](const SecretFinding& old) {
      return old.offset >= f.offset && old.offset + old.length <= f.offset + f.length;
    });
  }
  found.insert(found.end(), merged.begin(), merged.end());
  std::sort(found.begin(), found.end(),
            [](const SecretFinding& a, const SecretFinding& b) { return a.offset < b.offset; });
  return found;
}

// The findings of one pass over `text`: the known forms first, then the others in the text with
// those masked, so that every rule reads names and values as a later pass over the masked text
// will (a URL's colon inside a webhook is no assignment's operator, a value holding a token is
// read whole).
std::vector<SecretFinding> scanOnce(std::string_view text) {
  const Scanner& rules = scanner();
  const Scanner::Triggered run = rules.triggered(text);
  if (std::find(run.begin(), run.end(), true) == run.end()) return {};
  const Unmasker plain(text, nullptr);
  std::vector<SecretFinding> known = settle(rules.candidates(text, true, run, plain));
  if (known.empty()) return settle(rules.candidates(text, false, run, plain));
  const std::string masked = maskText(text, known);
  const Unmasker unmasker(text, &known);
  return mergeFindings(std::move(known), settle(rules.candidates(masked, false, run, unmasker)));
}

}  // namespace

std::string_view secretPolicyName(SecretPolicy policy) {
  switch (policy) {
    case SecretPolicy::mask: return "mask";
    case SecretPolicy::refuse: return "refuse";
    case SecretPolicy::off: return "off";
  }
  return "mask";
}

std::optional<SecretPolicy> parseSecretPolicy(std::string_view text) {
  for (const SecretPolicy policy : {SecretPolicy::mask, SecretPolicy::refuse, SecretPolicy::off}) {
    if (text == secretPolicyName(policy)) return policy;
  }
  return std::nullopt;
}

SecretScan scanSecrets(std::string_view text) {
  SecretScan scan;
  scan.found = scanOnce(text);
  scan.text = maskText(text, scan.found);
  // Masking one secret can show another: a value cut short by a key block inside it is judged
  // again without it. Scanning the masked text until it holds nothing more makes the masking
  // idempotent; every pass but the first happens only when the one before found something.
  for (int pass = 1; pass < kMaxPasses && !scan.found.empty(); ++pass) {
    const std::vector<SecretFinding> more = scanOnce(scan.text);
    if (more.empty()) break;
    scan.found = mergeFindings(std::move(scan.found), more);
    scan.text = maskText(text, scan.found);
  }
  return scan;
}

std::string describeSecrets(const std::vector<SecretFinding>& found) {
  if (found.empty()) return "";
  std::vector<std::string_view> kinds;
  for (const SecretFinding& f : found) {
    if (std::find(kinds.begin(), kinds.end(), f.kind) == kinds.end()) kinds.push_back(f.kind);
  }
  std::string text = std::to_string(found.size()) + (found.size() == 1 ? " secret: " : " secrets: ");
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (i > 0) text += ", ";
    text += kinds[i];
  }
  return text;
}

std::string maskedSummary(const std::vector<SecretFinding>& found) {
  return found.empty() ? std::string() : "masked " + describeSecrets(found);
}

}  // namespace service
