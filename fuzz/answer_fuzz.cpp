// Fuzzes the answer reader and checks its verdict against a second, independent reading by
// nlohmann::json's SAX parser wherever that parser's rules coincide (valid UTF-8, no \u escape
// of a surrogate, no NUL byte, numbers that fit a double).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/json.h"

namespace {

// Decodes one sequence per round: the lead byte gives the count n of continuation bytes and the
// first bits of the code point, then the finished value is checked for range.
bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = 0;
    std::uint32_t cp = 0;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII. This is why
    // two-byte sequences need no range check below.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07u;
    } else {
      return false;
    }
    // The sequence needs n + 1 bytes. With E2 and one more byte left, 2 <= 2 holds and the text is
    // refused before s[i + k] can run past the end.
    if (s.size() - i <= n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 80 A6 goes from 0x2 to 0x80 to 0x2026.
      cp = (cp << 6) | (d & 0x3Fu);
    }
    // Refuses overlong forms (E0 80 80 gives 0), values above the Unicode range (F4 90 80 80 gives
    // 0x110000) and surrogates (ED A0 80 gives 0xD800).
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

bool hasSurrogateEscape(std::string_view s) {
  for (std::size_t i = 0; i + 2 < s.size(); ++i) {
    if (s[i] == '\\' && s[i + 1] == 'u' && (s[i + 2] == 'd' || s[i + 2] == 'D')) return true;
  }
  return false;
}

// Folds a key so that names match regardless of case. Besides the ASCII capitals only the long s
// matters, since no other character folds to a letter of "success" or "error".
std::string folded(std::string key) {
  std::string out;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key.compare(i, 2, "\xC5\xBF") == 0) {  // U+017F LATIN SMALL LETTER LONG S folds to s
      out += 's';
      ++i;
    } else {
      const char c = key[i];
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return out;
}

// Reads the answer with nlohmann's events: which members hit a field, with which types.
struct Reading : nlohmann::json_sax<nlohmann::json> {
  // Number of open objects and arrays; members count as fields only at depth 1.
  int depth = 0;
  bool topSeen = false;
  bool topOk = true;
  // Stays set once raised, while parsing goes on to the end so that the syntax is still judged.
  bool typeError = false;
  bool nonFinite = false;
  // The field named by the key just read. Whatever value follows clears it, so it cannot leak to a
  // later one.
  enum class Field { none, success, error } field = Field::none;
  bool success = false;
  std::string error;
  // Tells an empty error string from a missing or null one, which leaves the caller's text as it
  // was.
  bool errorSet = false;

  // Takes each scalar. For duplicate members the last value wins, but null changes nothing:
  // {"error":"a","error":null} keeps "a".
  void value(int kind, const std::string* s, bool b) {  // kind: 0 null, 1 bool, 2 string, 3 other
    if (depth == 0) {
      topSeen = true;
      // Of the scalars, only null is accepted as the whole answer.
      if (kind != 0) topOk = false;
      return;
    }
    if (depth == 1 && field != Field::none) {
      if (kind == 0) {
      } else if (field == Field::success) {
        if (kind == 1) {
          success = b;
        } else {
          typeError = true;
        }
      } else {
        if (kind == 2) {
          error = *s;
          errorSet = true;
        } else {
          typeError = true;
        }
      }
    }
    field = Field::none;
  }
  bool null() override {
    value(0, nullptr, false);
    return true;
  }
  bool boolean(bool b) override {
    value(1, nullptr, b);
    return true;
  }
  bool number_integer(number_integer_t) override {
    value(3, nullptr, false);
    return true;
  }
  bool number_unsigned(number_unsigned_t) override {
    value(3, nullptr, false);
    return true;
  }
  bool number_float(number_float_t v, const string_t&) override {
    if (!std::isfinite(v)) nonFinite = true;
    value(3, nullptr, false);
    return true;
  }
  bool string(string_t& s) override {
    value(2, &s, false);
    return true;
  }
  bool binary(binary_t&) override {
    value(3, nullptr, false);
    return true;
  }
  bool start_object(std::size_t) override {
    if (depth == 0) topSeen = true;
    // An object can be neither a bool nor a string. This must be tested before depth grows, while
    // the field still belongs to the outer object.
    if (depth == 1 && field != Field::none) typeError = true;
    field = Field::none;
    ++depth;
    return true;
  }
  bool key(string_t& k) override {
    if (depth == 1) {
      const std::string f = folded(k);
      field = f == "success" ? Field::success : f == "error" ? Field::error : Field::none;
    }
    return true;
  }
  bool end_object() override {
    --depth;
    field = Field::none;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth == 0) {
      topSeen = true;
      topOk = false;
    }
    if (depth == 1 && field != Field::none) typeError = true;
    field = Field::none;
    ++depth;
    return true;
  }
  bool end_array() override {
    --depth;
    field = Field::none;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // A number too large for a double (out_of_range.406) is an error there, valid here.
    if (e.id == 406) nonFinite = true;
    return false;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  client::Answer answer;
  // A marker that shows two things: a refused answer writes nothing, and an accepted one without
  // an error string leaves the old text.
  answer.error = "untouched";
  std::string err;
  const bool ok = client::decodeAnswer(body, &answer, &err);
  if (!ok && (answer.error != "untouched" || answer.success)) std::abort();
  if (!ok && err.empty()) std::abort();

  // nlohmann also stops at a NUL byte as if the input ended there.
  if (!validUtf8(body) || hasSurrogateEscape(body) || body.find('\0') != std::string_view::npos) return 0;
  Reading reading;
  const bool parsed =
      nlohmann::json::sax_parse(body.begin(), body.end(), &reading, nlohmann::json::input_format_t::json, true);
  // Parsing may have stopped at such a number, leaving the reading incomplete, so there is no
  // verdict to compare.
  if (reading.nonFinite) return 0;
  // {"success":"yes"} parses but raises typeError, so it must be refused; a bare null is accepted
  // with success false and the error untouched.
  const bool expected = parsed && reading.topOk && !reading.typeError;
  if (ok != expected) std::abort();
  if (ok) {
    const std::string expectedError = reading.errorSet ? reading.error : "untouched";
    if (answer.success != reading.success || answer.error != expectedError) std::abort();
  }
  return 0;
}
