#include "service/core/clock.h"

#include <cstdio>
#include <ctime>

namespace service {

std::string formatTimestamp(std::chrono::system_clock::time_point time) {
  const auto sinceEpoch = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  // Before 1970 the remainder is negative: the second before it and the milliseconds after.
  const auto millis = ((sinceEpoch % 1000) + 1000) % 1000;
  const std::time_t seconds = static_cast<std::time_t>((sinceEpoch - millis) / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char buf[40];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(buf + n, sizeof buf - n, ".%03dZ", static_cast<int>(millis));
  return buf;
}

std::string currentTimestamp() { return formatTimestamp(std::chrono::system_clock::now()); }

}  // namespace service
