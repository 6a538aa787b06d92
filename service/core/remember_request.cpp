// Checking the remember request document member by member.
#include "service/core/remember_request.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <system_error>

#include "service/core/json_strict.h"
#include "service/core/limits.h"
#include "service/core/text.h"

namespace service {

namespace {

using nlohmann::json;

std::string inQuotes(std::string_view name) { return "\"" + std::string(name) + "\""; }

// A value the caller sent, echoed in a message: JSON-quoted, and cut after 64 bytes (at the
// start of a UTF-8 sequence) so that a huge value does not make a huge message.
std::string echoed(const std::string& value) {
  constexpr std::size_t kMaxEcho = 64;
  if (value.size() <= kMaxEcho) return dumpJson(json(value));
  return dumpJson(json(std::string(cutUtf8(value, kMaxEcho)))) + "\u2026";
}

// Reads the required string member `name` of `object` into `out`; returns the error or "".
std::string requireString(const json& object, const char* name, const std::string& label, std::string& out) {
  const auto it = object.find(name);
  if (it == object.end()) return inQuotes(label) + " is missing";
  if (!it->is_string()) return inQuotes(label) + " must be a string";
  out = it->get<std::string>();
  return {};
}

// "" when `value` holds no control character, else the sentence naming `label`: a line break in
// a project, a tag or a server would forge "name: value" lines in the text a model reads.
std::string refuseControls(const std::string& value, const std::string& label) {
  if (!hasControlCharacter(value)) return {};
  return inQuotes(label) + " must not contain control characters (line breaks, tabs and the like)";
}

// Reads the memory members of `args`; `prefix` is how messages name the object ("arguments."
// for the request document, "" for a tool call's arguments). With `defaults`, "tags" and
// "confidence" may be left out ([] and limits::kDefaultConfidence). Returns the error or "".
std::string readArguments(const json& args, const std::string& prefix, Memory& memory, ScopeRequest& scope,
                          bool defaults = false) {
  const auto label = [&prefix](const char* name) { return inQuotes(prefix + name); };
  if (auto error = requireString(args, "content", prefix + "content", memory.content); !error.empty()) return error;
  if (memory.content.empty()) return label("content") + " must not be empty";

  if (auto error = requireString(args, "type", prefix + "type", memory.type); !error.empty()) return error;
  if (!isMemoryType(memory.type)) {
    return label("type") + " must be one of " + memoryTypeList() + "; got " + echoed(memory.type);
  }

  const auto tags = args.find("tags");
  if (tags == args.end() && !defaults) return label("tags") + " is missing";
  if (tags != args.end()) {
    if (!tags->is_array()) return label("tags") + " must be an array of strings";
    for (std::size_t i = 0; i < tags->size(); ++i) {
      const json& tag = (*tags)[i];
      const std::string name = prefix + "tags[" + std::to_string(i) + "]";
      if (!tag.is_string()) return inQuotes(name) + " must be a string";
      memory.tags.push_back(tag.get<std::string>());
      if (auto error = refuseControls(memory.tags.back(), name); !error.empty()) return error;
    }
    if (auto error = checkTagBounds(memory.tags); !error.empty()) return label("tags") + " " + error;
  }

  const auto confidence = args.find("confidence");
  if (confidence == args.end() && !defaults) return label("confidence") + " is missing";
  if (confidence == args.end()) {
    memory.confidence = limits::kDefaultConfidence;
  } else if (!confidence->is_number()) {
    return label("confidence") + " must be a number";
  } else {
    memory.confidence = confidence->get<double>();
  }
  // Written so that NaN (which JSON cannot carry, but a reader may produce) fails too.
  if (!(memory.confidence >= 0.0 && memory.confidence <= 1.0)) {
    return label("confidence") + " must be a number from 0 to 1";
  }

  const auto project = args.find("project");
  if (project != args.end()) {
    if (!project->is_string()) return label("project") + " must be a string";
    memory.project = project->get<std::string>();
    if (auto error = refuseControls(*memory.project, prefix + "project"); !error.empty()) return error;
  }

  const auto asked = args.find("scope");
  if (asked != args.end()) {
    const std::optional<ScopeRequest> read =
        asked->is_string() ? parseScopeRequest(asked->get_ref<const std::string&>()) : std::nullopt;
    if (!read || *read == ScopeRequest::unnamed) {
      return label("scope") + " must be \"private\", \"shared\" or \"default\" (the caller's own default)";
    }
    scope = *read;
  }
  return {};
}

// The reading of a remember document in one pass over its bytes, straight into the memory,
// for the documents tolv-seed and other clients send: no tree of values, no copy of a string
// but the one it is decoded into. It answers only when it is sure the full reading
// (parseRememberRequestFully) gives the same memory: any document it is not sure of (one it
// would refuse, a member it does not know, an escape it does not decode, a number it does not
// read exactly so) it leaves to the full reading, which also words every refusal.
class QuickReader {
 public:
  explicit QuickReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool read(Memory& memory, ScopeRequest& scope) {
    std::string tool;
    unsigned seen = 0;
    const bool ok = object([&](std::string_view name) {
      if (name == "server") return once(seen, 1) && string(memory.server);
      if (name == "tool") return once(seen, 2) && string(tool);
      if (name == "arguments") return once(seen, 4) && arguments(memory, scope);
      return false;
    });
    skipBlanks();
    if (!ok || p_ != end_ || seen != 7 || tool != kRememberTool) return false;
    return !hasControlCharacter(memory.server);
  }

 private:
  static bool once(unsigned& seen, unsigned bit) {
    if ((seen & bit) != 0) return false;
    seen |= bit;
    return true;
  }

  void skipBlanks() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool take(char c) {
    skipBlanks();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // An object whose members `member` reads, given each name (a name with an escape is not read).
  template <typename Member>
  bool object(Member&& member) {
    if (!take('{')) return false;
    skipBlanks();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      if (!take('"')) return false;
      const char* start = p_;
      while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
      if (p_ == end_ || *p_ != '"') return false;
      const std::string_view name(start, static_cast<std::size_t>(p_ - start));
      ++p_;
      if (!take(':') || !member(name)) return false;
      skipBlanks();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_++ != ',') return false;
    }
  }

  bool arguments(Memory& memory, ScopeRequest& scope) {
    unsigned seen = 0;
    std::string project;
    const bool ok = object([&](std::string_view name) {
      if (name == "content") return once(seen, 1) && string(memory.content);
      if (name == "type") return once(seen, 2) && string(memory.type);
      if (name == "tags") return once(seen, 4) && tags(memory.tags);
      if (name == "confidence") return once(seen, 8) && number(memory.confidence);
      if (name == "project") return once(seen, 16) && string(project);
      if (name == "scope") return once(seen, 32) && scopeRequest(scope);
      return false;
    });
    if (!ok || (seen & 15) != 15) return false;
    if ((seen & 16) != 0) {
      if (hasControlCharacter(project)) return false;
      memory.project = std::move(project);
    }
    if (memory.content.empty() || !isMemoryType(memory.type)) return false;
    for (const auto& tag : memory.tags) {
      if (hasControlCharacter(tag)) return false;
    }
    return checkTagBounds(memory.tags).empty() && memory.confidence >= 0.0 && memory.confidence <= 1.0;
  }

  // "shared", "private" or "default", as the full reading reads them; any other value is left
  // to it (which refuses it).
  bool scopeRequest(ScopeRequest& out) {
    std::string text;
    if (!string(text)) return false;
    const std::optional<ScopeRequest> read = parseScopeRequest(text);
    if (!read || *read == ScopeRequest::unnamed) return false;
    out = *read;
    return true;
  }

  bool tags(std::vector<std::string>& out) {
    if (!take('[')) return false;
    skipBlanks();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      if (!string(out.emplace_back())) return false;
      skipBlanks();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_++ != ',') return false;
    }
  }

  // A number as JSON writes it, without a sign (a negative one is never a confidence, and -0
  // is read as 0 by the full reading), read exactly as the full reading reads it.
  bool number(double& out) {
    skipBlanks();
    const char* start = p_;
    const auto digits = [this] {
      const char* from = p_;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      return p_ != from;
    };
    if (p_ != end_ && *p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
    }
    // Out of a double's range either way (or under it) is left to the full reading.
    const auto [ptr, ec] = std::from_chars(start, p_, out);
    return ec == std::errc() && ptr == p_;
  }

  // A string, decoded into `out`: valid UTF-8 and the escapes of JSON, but for \u0000 and any
  // \u escape of a surrogate that is not one half of a pair.
  bool string(std::string& out) {
    if (!take('"')) return false;
    for (;;) {
      const char* start = p_;
      while (p_ != end_) {
        const auto byte = static_cast<unsigned char>(*p_);
        if (byte == '"' || byte == '\\' || byte < 0x20 || byte >= 0x80) break;
        ++p_;
      }
      out.append(start, static_cast<std::size_t>(p_ - start));
      if (p_ == end_) return false;
      const auto byte = static_cast<unsigned char>(*p_);
      if (byte == '"') {
        ++p_;
        return true;
      }
      if (byte < 0x20) return false;
      if (byte >= 0x80) {
        const std::size_t length = utf8Length();
        if (length == 0) return false;
        out.append(p_, length);
        p_ += length;
        continue;
      }
      if (!escape(out)) return false;
    }
  }

  // The length of the valid UTF-8 sequence at p_ (RFC 3629), 0 when there is none.
  std::size_t utf8Length() const {
    const auto at = [this](std::size_t i) -> unsigned {
      return p_ + i < end_ ? static_cast<unsigned char>(p_[i]) : 0x100U;
    };
    const unsigned lead = at(0);
    const auto in = [](unsigned byte, unsigned low, unsigned high) { return byte >= low && byte <= high; };
    if (in(lead, 0xc2, 0xdf)) return in(at(1), 0x80, 0xbf) ? 1 + 1 : 0;
    if (in(lead, 0xe0, 0xef)) {
      const unsigned low = lead == 0xe0 ? 0xa0 : 0x80;
      const unsigned high = lead == 0xed ? 0x9f : 0xbf;
      return in(at(1), low, high) && in(at(2), 0x80, 0xbf) ? 3 : 0;
    }
    if (in(lead, 0xf0, 0xf4)) {
      const unsigned low = lead == 0xf0 ? 0x90 : 0x80;
      const unsigned high = lead == 0xf4 ? 0x8f : 0xbf;
      return in(at(1), low, high) && in(at(2), 0x80, 0xbf) && in(at(3), 0x80, 0xbf) ? 4 : 0;
    }
    return 0;
  }

  bool hex4(unsigned& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      unsigned digit;
      if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return false;
      }
      out = out * 16 + digit;
    }
    return true;
  }

  bool escape(std::string& out) {
    ++p_;  // the backslash
    if (p_ == end_) return false;
    const char c = *p_++;
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    unsigned point = 0;
    if (!hex4(point) || point == 0 || (point >= 0xdc00 && point <= 0xdfff)) return false;
    if (point >= 0xd800 && point <= 0xdbff) {
      unsigned low = 0;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      if (!hex4(low) || low < 0xdc00 || low > 0xdfff) return false;
      point = 0x10000 + ((point - 0xd800) << 10) + (low - 0xdc00);
    }
    if (point < 0x80) {
      out += static_cast<char>(point);
    } else if (point < 0x800) {
      out += static_cast<char>(0xc0 | (point >> 6));
      out += static_cast<char>(0x80 | (point & 0x3f));
    } else if (point < 0x10000) {
      out += static_cast<char>(0xe0 | (point >> 12));
      out += static_cast<char>(0x80 | ((point >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (point & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (point >> 18));
      out += static_cast<char>(0x80 | ((point >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((point >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (point & 0x3f));
    }
    return true;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

ParsedRequest parseRememberRequest(std::string_view body) {
  ParsedRequest result;
  if (QuickReader(body).read(result.memory, result.scope)) return result;
  return parseRememberRequestFully(body);
}

ParsedRequest parseRememberRequestFully(std::string_view body) {
  ParsedRequest result;
  const StrictJson parsed = parseStrictJson(body);
  if (!parsed.error.empty()) {
    result.error = "request body is not valid JSON (" + parsed.error + ")";
    return result;
  }
  const json& document = parsed.value;
  if (!document.is_object()) {
    result.error = "request body must be a JSON object";
    return result;
  }

  // The tool comes first: a call for another tool is answered by naming that tool.
  std::string tool;
  if (result.error = requireString(document, "tool", "tool", tool); !result.error.empty()) return result;
  if (tool != kRememberTool) {
    result.error = "unknown tool " + echoed(tool) + ": this service offers only \"tolv_remember\"";
    return result;
  }
  if (result.error = requireString(document, "server", "server", result.memory.server); !result.error.empty()) {
    return result;
  }
  if (result.error = refuseControls(result.memory.server, "server"); !result.error.empty()) return result;
  const auto args = document.find("arguments");
  if (args == document.end()) {
    result.error = "\"arguments\" is missing";
    return result;
  }
  if (!args->is_object()) {
    result.error = "\"arguments\" must be an object";
    return result;
  }
  result.error = readArguments(*args, "arguments.", result.memory, result.scope);
  if (!result.error.empty()) result.memory = Memory{};
  return result;
}

}  // namespace service

namespace service {

std::optional<ScopeRequest> parseScopeRequest(std::string_view text) {
  if (text == "default") return ScopeRequest::callerDefault;
  if (const std::optional<MemoryScope> scope = parseScope(text)) {
    return *scope == MemoryScope::private_ ? ScopeRequest::private_ : ScopeRequest::shared;
  }
  return std::nullopt;
}

std::string_view scopeRequestName(ScopeRequest asked) {
  switch (asked) {
    case ScopeRequest::shared: return "shared";
    case ScopeRequest::private_: return "private";
    case ScopeRequest::callerDefault: return "default";
    case ScopeRequest::unnamed: break;
  }
  return "";
}

MemoryScope resolveScope(ScopeRequest asked, const Caller& caller, ScopeRequest unnamed) {
  if (asked == ScopeRequest::unnamed) asked = unnamed;
  switch (asked) {
    case ScopeRequest::shared: return MemoryScope::shared;
    case ScopeRequest::private_: return MemoryScope::private_;
    case ScopeRequest::callerDefault:
    case ScopeRequest::unnamed: break;
  }
  return caller.defaultScope;
}

ParsedRequest parseRememberArguments(const nlohmann::json& arguments, std::string_view defaultServer) {
  ParsedRequest result;
  if (!arguments.is_object()) {
    result.error = "the arguments must be an object";
    return result;
  }
  result.memory.server = std::string(defaultServer);
  const auto server = arguments.find("server");
  if (server != arguments.end()) {
    if (!server->is_string()) {
      result.error = "\"server\" must be a string";
      return result;
    }
    result.memory.server = server->get<std::string>();
    if (result.error = refuseControls(result.memory.server, "server"); !result.error.empty()) return result;
  }
  result.error = readArguments(arguments, "", result.memory, result.scope, true);
  if (!result.error.empty()) result.memory = Memory{};
  return result;
}

}  // namespace service

namespace service {

bool hasControlCharacter(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) return true;
    // C1 controls U+0080..U+009F, and the line and paragraph separators U+2028 and U+2029.
    if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f) return true;
    if (byte == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
      return true;
    }
  }
  return false;
}

std::string checkTagBounds(const std::vector<std::string>& tags) {
  if (tags.size() > limits::kMemoryTags.bytes()) {
    return "must hold at most " + std::to_string(limits::kMemoryTags.value) + " tags; got " +
           std::to_string(tags.size());
  }
  std::size_t bytes = 0;
  for (const auto& tag : tags) bytes += tag.size();
  if (bytes > limits::kMemoryTagBytes.bytes()) {
    return "must hold at most " + formatSize(limits::kMemoryTagBytes.bytes()) + " together; got " + formatSize(bytes);
  }
  return {};
}

}  // namespace service
