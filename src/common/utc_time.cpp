/*
 * Converts between Unix seconds and UTC date text, using integer arithmetic on the proleptic
 * Gregorian calendar. Parsing checks the shape of the text, then the field ranges, then the
 * offset, and only then turns the date into a day count. Both formatters go the other way,
 * splitting the seconds into calendar fields through one shared helper. No state is kept between
 * calls.
 */
#include "common/utc_time.h"

#include <cstdio>

namespace quor {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar (H. Hinnant's
// days_from_civil).
std::int64_t days_from_civil(std::int64_t year, int month, int day) {
  // Years are counted from March, so a leap day falls at the very end of a year and shifts no
  // later month.
  year -= month <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are lowered first to get the floor: year -1
  // gives era -1 and year_of_era 399.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t year_of_era = year - era * 400;
  const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // For 1970-01-01 the March-based year is 1969: era 4, year_of_era 369, day_of_year 306,
  // day_of_era 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + day_of_era - 719468;
}

struct Civil {
  std::int64_t year;
  int month, day, hour, minute, second;
};

Civil civil_from_unix(std::int64_t seconds) {
  std::int64_t days = seconds / kSecondsPerDay;
  std::int64_t rest = seconds % kSecondsPerDay;
  // Moments before 1970 leave a negative remainder; -1 becomes day -1 with 86399 seconds, which is
  // 1969-12-31 23:59:59.
  if (rest < 0) {
    rest += kSecondsPerDay;
    --days;
  }
  // The inverse of days_from_civil.
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t day_of_era = days - era * 146097;
  // Leap days are taken out before dividing by 365. The last term matters on the era's final day:
  // 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give 400.
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;
  Civil civil{};
  civil.day = static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  civil.month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  civil.year = year_of_era + era * 400 + (civil.month <= 2 ? 1 : 0);
  civil.hour = static_cast<int>(rest / 3600);
  civil.minute = static_cast<int>(rest / 60 % 60);
  civil.second = static_cast<int>(rest % 60);
  return civil;
}

bool is_leap_year(std::int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month must already be within 1 to 12, since it indexes the table.
int days_in_month(std::int64_t year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Reads `count` digits at `at` as a number; false when any is not a digit.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  // The bounds check lets callers probe any position of a short text.
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

bool is_char(std::string_view text, std::size_t at, char lower_or_only, char upper = '\0') {
  return at < text.size() && (text[at] == lower_or_only || (upper != '\0' && text[at] == upper));
}

// The offset from "Z", "+HH:MM" or "-HH:MM" at `at`, which must end the text.
bool read_offset(std::string_view text, std::size_t at, int& offset_seconds) {
  if (is_char(text, at, 'z', 'Z')) {
    offset_seconds = 0;
    return at + 1 == text.size();
  }
  if (!is_char(text, at, '+') && !is_char(text, at, '-')) return false;
  int hours = 0, minutes = 0;
  if (!digits(text, at + 1, 2, hours) || !is_char(text, at + 3, ':') ||
      !digits(text, at + 4, 2, minutes) || at + 6 != text.size() || hours > 23 || minutes > 59) {
    return false;
  }
  offset_seconds = (hours * 3600 + minutes * 60) * (text[at] == '-' ? -1 : 1);
  return true;
}

}  // namespace

bool parse_rfc3339(std::string_view text, std::int64_t& unix_seconds) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(text, 0, 4, year) || !is_char(text, 4, '-') || !digits(text, 5, 2, month) ||
      !is_char(text, 7, '-') || !digits(text, 8, 2, day) || !is_char(text, 10, 't', 'T') ||
      !digits(text, 11, 2, hour) || !is_char(text, 13, ':') || !digits(text, 14, 2, minute) ||
      !is_char(text, 16, ':') || !digits(text, 17, 2, second)) {
    return false;
  }
  // The month is tested before days_in_month uses it; the || chain stops at the first failure.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 60) {
    return false;
  }
  std::size_t at = 19;
  if (is_char(text, at, '.')) {
    const std::size_t first = ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == first) return false;
  }
  int offset_seconds = 0;
  if (!read_offset(text, at, offset_seconds)) return false;
  // A local time ahead of UTC is later than UTC, so its offset is subtracted: 12:00:00+02:00
  // becomes 10:00:00Z. A second of 60 runs into the next minute.
  unix_seconds = days_from_civil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 +
                 second - offset_seconds;
  return true;
}

std::string format_rfc3339(std::int64_t unix_seconds) {
  const Civil c = civil_from_unix(unix_seconds);
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02d-%02dT%02d:%02d:%02dZ",
                static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second);
  return text;
}

std::string format_utc_minute(std::int64_t unix_seconds) {
  const Civil c = civil_from_unix(unix_seconds);
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02d-%02d %02d:%02d UTC",
                static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute);
  return text;
}

}  // namespace quor
