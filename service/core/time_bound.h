// The bounds of a time window as people and scripts write them ("since 7d", "until 2026-03-01"),
// read into the timestamps the store writes, so that a bound compares with a memory's
// updated_at as text.
//
//   TimeBound since = parseTimeBound("7d", TimeBoundEnd::since, currentTimestamp());
//   if (!since.error.empty()) …            // one sentence naming what was expected
//   since.timestamp                        // "2026-02-22T09:30:00.250Z"
//
// A bound is one of:
//   a span back from now     "90s", "30m", "12h", "7d", "2w" (a whole number and one unit)
//   a date                   "2026-03-01": the start of that day (UTC) for `since`; for `until`
//                            the start of the day after, so that the day itself is included
//   a time                   "2026-03-01T09:30", "2026-03-01T09:30:15", "…:15.250", with "Z" or
//                            nothing after it (UTC), or "+01:00" / "-05:00"
// `since` keeps the memories updated at or after its moment, `until` those updated before it.
#pragma once

#include <string>
#include <string_view>

namespace service {

/// Which end of the window a bound is.
enum class TimeBoundEnd { since, until };

struct TimeBound {
  std::string timestamp;  // YYYY-MM-DDTHH:MM:SS.mmmZ, as currentTimestamp() writes it
  std::string error;      // empty when `timestamp` is set
};

/// Reads `text` as a bound of the window's `end`, with `now` (a timestamp as currentTimestamp()
/// writes it) the moment spans count back from.
TimeBound parseTimeBound(std::string_view text, TimeBoundEnd end, const std::string& now);

/// The sentence every interface gives for a bound it cannot read, naming the forms it takes.
inline constexpr const char* kTimeBoundForms =
    "a span back from now (90s, 30m, 12h, 7d, 2w), a date (2026-03-01) or a time (2026-03-01T09:30:00Z)";

}  // namespace service
