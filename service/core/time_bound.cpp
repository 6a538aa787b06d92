/*
 * Turns a bound typed by a person into a timestamp in one fixed text layout. parseTimeBound tries
 * a span first and a date or time second; both become milliseconds since 1970, are shifted as
 * needed, and leave through formatMillis. The calendar work is integer arithmetic in UTC on days
 * counted from 1970, with no call to the system's clock or time zone: the current moment comes in
 * as text and is read by the same parser.
 */
#include "service/core/time_bound.h"

#include <cstdint>
#include <cstdio>
#include <optional>

namespace service {

namespace {

// Days from 1970-01-01 to the civil date y-m-d (proleptic Gregorian), for any year.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years here begin in March, which puts the leap day last, so January and February count to the
  // year before. 2026-03-01 gives era 5, yoe 26, doy 0 and doe 9496, hence 5 * 146097 + 9496 -
  // 719468 = 20513 days.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of daysFromCivil. 20513 becomes 739981, era 5 and doe 9496, then yoe 26, doy 0 and
// mp 0, which is March 1, 2026.
Civil civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2 ? 1 : 0), m, d};
}

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysIn(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

constexpr std::int64_t kMsPerDay = 86400000;

std::string formatMillis(std::int64_t ms) {
  std::int64_t days = ms / kMsPerDay;
  std::int64_t rest = ms % kMsPerDay;
  // Division rounds toward zero, so a moment before 1970 has to move to the day below: -1 ms
  // becomes day -1 with 86399999 ms left, 1969-12-31T23:59:59.999Z.
  if (rest < 0) {
    rest += kMsPerDay;
    --days;
  }
  const Civil c = civilFromDays(days);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ", static_cast<long long>(c.year),
                c.month, c.day, static_cast<long long>(rest / 3600000), static_cast<long long>(rest / 60000 % 60),
                static_cast<long long>(rest / 1000 % 60), static_cast<long long>(rest % 1000));
  return buf;
}

// Reads `count` digits at text[at]; nullopt when they are not all digits.
std::optional<unsigned> digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return value;
}

// A timestamp or date as milliseconds since 1970 (UTC); `dateOnly` tells which it was.
std::optional<std::int64_t> readMoment(std::string_view text, bool& dateOnly) {
  const auto year = digits(text, 0, 4);
  const auto month = digits(text, 5, 2);
  const auto day = digits(text, 8, 2);
  // All three reads must succeed before text[4] and text[7] are looked at, since a shorter text
  // may have no such characters.
  if (!year || !month || !day || text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  // The month is checked first because daysIn uses it as an index into its table.
  if (*month < 1 || *month > 12 || *day < 1 || *day > daysIn(*year, *month)) return std::nullopt;
  std::int64_t ms = daysFromCivil(*year, *month, *day) * kMsPerDay;
  dateOnly = text.size() == 10;
  if (dateOnly) return ms;
  if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return std::nullopt;
  const auto hour = digits(text, 11, 2);
  const auto minute = digits(text, 14, 2);
  if (!hour || !minute || text.size() < 16 || text[13] != ':' || *hour > 23 || *minute > 59) return std::nullopt;
  ms += (static_cast<std::int64_t>(*hour) * 60 + *minute) * 60000;
  std::size_t at = 16;
  if (at < text.size() && text[at] == ':') {
    const auto second = digits(text, at + 1, 2);
    if (!second || *second > 59) return std::nullopt;
    ms += static_cast<std::int64_t>(*second) * 1000;
    at += 3;
    if (at < text.size() && text[at] == '.') {
      ++at;
      std::size_t taken = 0;
      std::int64_t fraction = 0;
      while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        // Digits past the third are dropped, not rounded, and missing ones are filled with zeros
        // below: .5 gives 500 and .123456 gives 123.
        if (taken < 3) fraction = fraction * 10 + (text[at] - '0');
        ++taken;
        ++at;
      }
      if (taken == 0) return std::nullopt;
      for (std::size_t i = taken; i < 3; ++i) fraction *= 10;
      ms += fraction;
    }
  }
  if (at == text.size()) return ms;
  if ((text[at] == 'Z' || text[at] == 'z') && at + 1 == text.size()) return ms;
  if ((text[at] == '+' || text[at] == '-') && text.size() == at + 6 && text[at + 3] == ':') {
    const auto offsetHours = digits(text, at + 1, 2);
    const auto offsetMinutes = digits(text, at + 4, 2);
    if (!offsetHours || !offsetMinutes || *offsetHours > 23 || *offsetMinutes > 59) return std::nullopt;
    const std::int64_t offset = (static_cast<std::int64_t>(*offsetHours) * 60 + *offsetMinutes) * 60000;
    // An offset ahead of UTC is taken off: 01:15 at +02:00 is 23:15 UTC on the day before.
    return text[at] == '+' ? ms - offset : ms + offset;
  }
  return std::nullopt;
}

// A span "7d" as milliseconds; nullopt when it is none.
std::optional<std::int64_t> readSpan(std::string_view text) {
  if (text.size() < 2 || text.size() > 12) return std::nullopt;
  std::int64_t count = 0;
  // The last character is left for the unit. A date such as 2026-03-01 fails here at its first
  // dash and so goes on to readMoment.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    count = count * 10 + (text[i] - '0');
  }
  switch (text.back()) {
    case 's': return count * 1000;
    case 'm': return count * 60000;
    case 'h': return count * 3600000;
    case 'd': return count * kMsPerDay;
    case 'w': return count * 7 * kMsPerDay;
    default: return std::nullopt;
  }
}

}  // namespace

TimeBound parseTimeBound(std::string_view text, TimeBoundEnd end, const std::string& now) {
  TimeBound bound;
  const char* name = end == TimeBoundEnd::since ? "\"since\"" : "\"until\"";
  if (const auto span = readSpan(text)) {
    bool ignored = false;
    const auto current = readMoment(now, ignored);
    if (!current) {
      bound.error = "the current time cannot be read";
      return bound;
    }
    // Spans count back for either end and keep the milliseconds of now.
    bound.timestamp = formatMillis(*current - *span);
    return bound;
  }
  bool dateOnly = false;
  const auto moment = readMoment(text, dateOnly);
  if (!moment) {
    bound.error = std::string(name) + " must be " + kTimeBoundForms;
    return bound;
  }
  // The until end is exclusive, so a bare date moves to the next midnight: 2025-12-31 becomes
  // 2026-01-01T00:00:00.000Z. A bound with a time of day is not moved.
  bound.timestamp = formatMillis(dateOnly && end == TimeBoundEnd::until ? *moment + kMsPerDay : *moment);
  return bound;
}

}  // namespace service
