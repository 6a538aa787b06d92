#include "service/core/limits.h"

namespace service {

std::string formatSize(std::size_t bytes) {
  if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + " bytes";
}

std::string formatLimit(const Limit& limit) {
  switch (limit.unit) {
    case LimitUnit::bytes: return formatSize(limit.bytes());
    case LimitUnit::seconds: return std::to_string(limit.value) + " s";
    case LimitUnit::count: break;
  }
  return std::to_string(limit.value);
}

}  // namespace service
