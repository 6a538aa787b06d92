// A memory: the value every layer of the service passes around, and its seven types.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace service {

/// The seven memory types, in the order they are listed in messages.
inline constexpr std::array<std::string_view, 7> kMemoryTypes = {"architecture", "convention", "decision",   "bug",
                                                                 "plan",         "research",   "observation"};

/// True when `type` is one of `kMemoryTypes`.
bool isMemoryType(std::string_view type);

/// The types as messages list them: "architecture, convention, …, observation".
std::string memoryTypeList();

/// Who may see a memory: the team (every member and the owner), or its author alone.
enum class MemoryScope { shared, private_ };

/// "shared" or "private", as every interface writes a scope.
std::string_view scopeName(MemoryScope scope);
/// The scope `name` names ("shared" or "private"); nothing for any other text.
std::optional<MemoryScope> parseScope(std::string_view name);

/// One memory as the caller sent it.
struct Memory {
  std::string server;
  std::string type;
  std::string content;
  std::vector<std::string> tags;
  std::optional<std::string> project;  // absent when the document has no "project"
  double confidence = 0;
  // Who stored it: the member whose key the call carried, "owner" for the service's own key.
  // Set by the service, never read from the document; empty is stored as "owner".
  std::string author = {};
  MemoryScope scope = MemoryScope::shared;  // private: only `author` ever sees it
};

/// Whose memories a read or a change may reach: every shared memory, and the private memories of
/// `author` when it is set; with `everything`, every memory whoever's (the owner's export of all,
/// the command line's reads of the database file). A memory it does not reach is answered as
/// one that does not exist. A default Viewer reaches the shared memories only.
struct Viewer {
  std::optional<std::string> author;
  bool everything = false;

  /// The shared memories and `author`'s private ones.
  static Viewer of(std::string author) { return {std::move(author), false}; }
  /// Every memory.
  static Viewer all() { return {std::nullopt, true}; }

  /// True when this viewer may see `memory`.
  bool sees(const Memory& memory) const {
    return everything || memory.scope == MemoryScope::shared || (author && memory.author == *author);
  }
};

}  // namespace service
