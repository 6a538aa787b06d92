#include "service/core/clock.h"

#include <cstdio>
#include <ctime>

namespace service {

std::string formatTimestamp(std::chrono::system_clock::time_point time) {
  const auto sinceEpoch = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  // Before 1970 the remainder is negative: the second before it and the milliseconds after.
  const auto millis = ((sinceEpoch % 1000) + 1000) % 1000;
  const std::time_t seconds = static_cast<std::time_t>((sinceEpoch - millis) / 1000);
  // Every remember and every log line asks for the time: the date and time of day are made
  // once a second per thread (gmtime_r and strftime cost more than the rest of a timestamp).
  thread_local std::time_t madeFor = -1;
  thread_local char made[32];
  thread_local std::size_t madeBytes = 0;
  if (seconds != madeFor || madeBytes == 0) {
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    madeBytes = std::strftime(made, sizeof made, "%Y-%m-%dT%H:%M:%S", &utc);
    madeFor = seconds;
  }
  std::string stamp;
  stamp.reserve(madeBytes + 5);
  stamp.append(made, madeBytes);
  const int ms = static_cast<int>(millis);
  const char tail[5] = {'.', static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                        static_cast<char>('0' + ms % 10), 'Z'};
  stamp.append(tail, sizeof tail);
  return stamp;
}

std::string currentTimestamp() { return formatTimestamp(std::chrono::system_clock::now()); }

}  // namespace service
