// Tests of reading the bounds of a time window: each form, each end, and what is refused.
#include "service/core/time_bound.h"

#include <gtest/gtest.h>

namespace service {
namespace {

// The quarter second tells the forms apart: spans carry its .250 into the result, while dates and
// times bring their own milliseconds.
constexpr const char* kNow = "2026-03-01T09:30:00.250Z";

TEST(ParseTimeBound, ReadsEachForm) {
  // Each row is a text, an end and the exact timestamp wanted. 12h back from 09:30 on March 1
  // crosses into February 28, as 2026 has no leap day, and the date rows for until cross a month,
  // a leap day and a year's end.
  static const struct {
    const char* text;
    TimeBoundEnd end;
    const char* expected;
  } kCases[] = {
      {"90s", TimeBoundEnd::since, "2026-03-01T09:28:30.250Z"},
      {"30m", TimeBoundEnd::since, "2026-03-01T09:00:00.250Z"},
      {"12h", TimeBoundEnd::until, "2026-02-28T21:30:00.250Z"},
      {"7d", TimeBoundEnd::since, "2026-02-22T09:30:00.250Z"},
      {"2w", TimeBoundEnd::since, "2026-02-15T09:30:00.250Z"},
      {"0d", TimeBoundEnd::until, "2026-03-01T09:30:00.250Z"},
      // A date starts its day for since; until takes the day in.
      {"2026-02-28", TimeBoundEnd::since, "2026-02-28T00:00:00.000Z"},
      {"2026-02-28", TimeBoundEnd::until, "2026-03-01T00:00:00.000Z"},
      {"2024-02-29", TimeBoundEnd::until, "2024-03-01T00:00:00.000Z"},
      {"2025-12-31", TimeBoundEnd::until, "2026-01-01T00:00:00.000Z"},
      // A time is the moment itself, at either end.
      {"2026-02-28T10:15", TimeBoundEnd::until, "2026-02-28T10:15:00.000Z"},
      {"2026-02-28T10:15:30Z", TimeBoundEnd::since, "2026-02-28T10:15:30.000Z"},
      {"2026-02-28T10:15:30.5Z", TimeBoundEnd::since, "2026-02-28T10:15:30.500Z"},
      {"2026-02-28T10:15:30.123456Z", TimeBoundEnd::since, "2026-02-28T10:15:30.123Z"},
      {"2026-02-28 10:15:30", TimeBoundEnd::since, "2026-02-28T10:15:30.000Z"},
      {"2026-02-28T01:15:00+02:00", TimeBoundEnd::since, "2026-02-27T23:15:00.000Z"},
      {"2026-02-28T23:15:00-05:00", TimeBoundEnd::since, "2026-03-01T04:15:00.000Z"},
  };
  for (const auto& c : kCases) {
    // Names the input in a failure's message, as the rows share the checks below.
    SCOPED_TRACE(c.text);
    const TimeBound bound = parseTimeBound(c.text, c.end, kNow);
    EXPECT_EQ(bound.error, "");
    EXPECT_EQ(bound.timestamp, c.expected);
  }
}

TEST(ParseTimeBound, RefusesWhatIsNoBound) {
  // These fail at different steps: "7" is too short for a span, "7y" has an unknown unit,
  // 2025-02-29 is past that month's 28 days, T24:00 is past hour 23, and +0200 lacks the colon.
  for (const char* text : {"", "7", "d", "7y", "-7d", "7 d", "yesterday", "2026-02-30", "2025-02-29", "2026-13-01",
                           "2026-1-01", "2026-02-28T24:00", "2026-02-28T10", "2026-02-28T10:15:30.Z",
                           "2026-02-28T10:15:30+0200", "2026-02-28T10:15:30Zz", "2026-02-28x"}) {
    SCOPED_TRACE(text);
    const TimeBound bound = parseTimeBound(text, TimeBoundEnd::until, kNow);
    // A refusal leaves the timestamp empty, and its message names the end asked for.
    EXPECT_EQ(bound.timestamp, "");
    EXPECT_EQ(bound.error, std::string("\"until\" must be ") + kTimeBoundForms);
  }
}

}  // namespace
}  // namespace service
