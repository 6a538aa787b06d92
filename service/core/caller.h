// Who a request comes from: the owner (the service's own key, or anyone with --no-key and on
// --stdio), a member of the team by name, or nobody. One value, resolved once per request by the
// front door before any protocol code runs, and read by every handler.
#pragma once

#include <string>
#include <string_view>

#include "service/core/memory.h"

namespace service {

/// The author recorded for memories stored with the service's own key.
inline constexpr const char* kOwnerAuthor = "owner";

struct Caller {
  enum class Kind { nobody, owner, member };
  Kind kind = Kind::nobody;
  std::string name;  // kOwnerAuthor for the owner, the member's name, empty for nobody
  // The scope of what this caller remembers without naming one: a member's own setting
  // (private until set), shared for the owner.
  MemoryScope defaultScope = MemoryScope::shared;

  static Caller owner() { return {Kind::owner, kOwnerAuthor, MemoryScope::shared}; }
  static Caller member(std::string name, MemoryScope defaultScope = MemoryScope::private_) {
    return {Kind::member, std::move(name), defaultScope};
  }

  /// True for the owner or a member: someone the service serves.
  bool known() const { return kind != Kind::nobody; }
  /// Who the memories this caller stores are recorded as.
  const std::string& author() const { return name; }
  /// What this caller may see: the shared memories and its own private ones (nobody: the
  /// shared ones only, though no route serves nobody).
  Viewer viewer() const { return known() ? Viewer::of(name) : Viewer{}; }

  friend bool operator==(const Caller&, const Caller&) = default;
};

}  // namespace service
