// Reading JSON documents from clients strictly: one document, nothing after it, no NUL byte,
// and no object naming a member twice (where readers disagree which of the two counts).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace service {

/// The outcome of `parseStrictJson`.
struct StrictJson {
  nlohmann::json value;
  /// Empty when `value` is the document; otherwise why it is not one, as words that follow
  /// "not valid JSON": "at byte 9", "a NUL byte at byte 4", "member \"tool\" given twice",
  /// "a number is out of range".
  std::string error;
};

/// Reads `text` as exactly one JSON document.
StrictJson parseStrictJson(std::string_view text);

}  // namespace service
