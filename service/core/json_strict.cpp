// Strict JSON reading: the reader's own checks plus the NUL byte and duplicate member names.
#include "service/core/json_strict.h"

#include <set>
#include <vector>

#include "service/core/text.h"

namespace service {

namespace {

using nlohmann::json;

// Thrown from the parser's callback when an object names a member a second time.
struct DuplicateMember {
  std::string name;
};

}  // namespace

StrictJson parseStrictJson(std::string_view text) {
  StrictJson result;
  // The reader takes a NUL byte for the end of its input, so "{…}\0{…}" would read as the first
  // document; JSON allows no raw NUL anywhere (inside a string it must be written \u0000).
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    result.error = "a NUL byte at byte " + std::to_string(nul + 1);
    return result;
  }
  // The member names of each object being read, innermost last.
  std::vector<std::set<std::string>> open;
  const json::parser_callback_t check = [&open](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: open.emplace_back(); break;
      case json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case json::parse_event_t::key:
        if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second) {
          throw DuplicateMember{parsed.get<std::string>()};
        }
        break;
      default: break;
    }
    return true;
  };
  try {
    result.value = json::parse(text.begin(), text.end(), check);
  } catch (const DuplicateMember& duplicate) {
    constexpr std::size_t kMaxEcho = 64;
    std::string name = dumpJson(json(std::string(cutUtf8(duplicate.name, kMaxEcho))));
    if (duplicate.name.size() > kMaxEcho) name += "\u2026";
    result.error = "member " + name + " given twice";
    result.value = nullptr;
  } catch (const json::parse_error& e) {
    result.error = "at byte " + std::to_string(e.byte);
    result.value = nullptr;
  } catch (const json::exception&) {
    // The reader refuses numbers beyond the range of a double.
    result.error = "a number is out of range";
    result.value = nullptr;
  }
  return result;
}

}  // namespace service
