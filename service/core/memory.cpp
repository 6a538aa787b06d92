#include "service/core/memory.h"

namespace service {

bool isMemoryType(std::string_view type) {
  for (const auto known : kMemoryTypes) {
    if (known == type) return true;
  }
  return false;
}

std::string memoryTypeList() {
  std::string list;
  for (const auto type : kMemoryTypes) {
    if (!list.empty()) list += ", ";
    list += type;
  }
  return list;
}

std::string_view scopeName(MemoryScope scope) { return scope == MemoryScope::private_ ? "private" : "shared"; }

std::optional<MemoryScope> parseScope(std::string_view name) {
  if (name == "shared") return MemoryScope::shared;
  if (name == "private") return MemoryScope::private_;
  return std::nullopt;
}

}  // namespace service
