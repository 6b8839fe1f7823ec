#pragma once
// Moments in UTC as RFC 3339 writes them ("2027-01-03T16:59:00Z"), held as Unix time: seconds
// since 1970-01-01T00:00:00Z, leap seconds not counted.
#include <cstdint>
#include <string>
#include <string_view>

namespace quor {

// Parses an RFC 3339 date-time (section 5.6): "YYYY-MM-DDTHH:MM:SS", an optional fraction of a
// second (dropped), then "Z" or an offset "+HH:MM" / "-HH:MM"; "T" and "Z" in either case. Every
// field must lie in its range (the day within its month, a second of 60 for a leap second).
// False for anything else, `unix_seconds` then untouched.
bool parse_rfc3339(std::string_view text, std::int64_t& unix_seconds);

// "YYYY-MM-DDTHH:MM:SSZ", for years 0 to 9999.
std::string format_rfc3339(std::int64_t unix_seconds);

// "YYYY-MM-DD HH:MM UTC": the same moment for a player to read.
std::string format_utc_minute(std::int64_t unix_seconds);

}  // namespace quor
