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

}  // namespace service
