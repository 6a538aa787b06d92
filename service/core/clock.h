// The service's notion of now, as stored with every memory and written in every log line.
#pragma once

#include <chrono>
#include <string>

namespace service {

/// The current time as an ISO 8601 UTC timestamp with milliseconds, e.g. 2025-03-01T09:30:00.250Z.
std::string currentTimestamp();

/// `time` written as currentTimestamp writes now.
std::string formatTimestamp(std::chrono::system_clock::time_point time);

}  // namespace service
