// Small text helpers every layer of the service uses: JSON text that never throws on bad UTF-8,
// UTF-8-safe cutting and ASCII case folding.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace service {

/// `value` as compact JSON text; invalid UTF-8 in strings is replaced by U+FFFD, never fatal.
std::string dumpJson(const nlohmann::json& value);
std::string dumpJson(const nlohmann::ordered_json& value);

/// `text` cut to at most `maxBytes` bytes, never inside a UTF-8 sequence.
std::string_view cutUtf8(std::string_view text, std::size_t maxBytes);

/// True when `text` is well-formed UTF-8 (no overlong two-byte forms, no sequence cut short).
bool isUtf8(std::string_view text);

/// `text` with A-Z made a-z; every other byte stays.
std::string asciiLower(std::string_view text);

/// `text` without the spaces and tabs at either end (as around an HTTP header's value).
std::string_view trimBlanks(std::string_view text);

}  // namespace service
