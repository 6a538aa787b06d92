#include "service/core/clock.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace service {

std::string currentTimestamp() {
  const auto now = std::chrono::system_clock::now();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // Every remember and every log line asks for the time: the date and time of day are made
  // once a second per thread (gmtime_r and strftime cost more than the rest of a timestamp).
  thread_local std::time_t madeFor = -1;
  thread_local char made[32];
  thread_local std::size_t madeBytes = 0;
  if (seconds != madeFor) {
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

}  // namespace service
