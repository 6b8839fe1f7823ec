#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quor {
// One dynamic JSON value type for every document, message and state file. Objects keep their
// members in ascending key order, which makes every dump deterministic.
using Json = nlohmann::json;

// value(key, 0) read as unsigned 64-bit: a floating value is truncated, and one outside the
// unsigned range reads like the integer it truncates to (negative values wrap as negative
// integers do), so no document can make the conversion undefined. A member of another JSON type
// raises the library's type error, as value() does.
std::uint64_t read_u64(const Json& object, const char* key);
// The conversion read_u64 applies to a floating value.
std::uint64_t truncate_to_u64(double value);
// value(key, fallback) read as signed 32-bit: a fraction is cut off, true and false read as 1
// and 0, and values beyond the 32-bit range saturate (the library's own conversion of such a
// floating value is undefined). Any other JSON type raises the library's type error, as value()
// does.
std::int32_t read_i32(const Json& object, const char* key, std::int32_t fallback);
// value(key, fallback) for a count or a rate, which only a whole number of 0 or more can be: a
// negative or fractional number (the library would wrap or cut it), a boolean or any other JSON
// type raises the library's type error.
std::uint64_t read_count(const Json& object, const char* key, std::uint64_t fallback);

// Containers nested deeper than this make a text no document: writing a document out (to the page,
// to a state file) is recursive, so one that nests without bound must be refused before it is
// held. Parsing itself is not recursive. Nothing the launcher reads or writes nests beyond a few
// levels.
inline constexpr int kMaxJsonDepth = 64;

// Parses a whole text as one strict JSON document. A text is refused when it nests deeper than
// kMaxJsonDepth ("nested deeper than 64 levels"), and when the library refuses it: with a parse
// error, or with an out-of-range error for a number beyond the range of a double (1e400). Either
// way the text is no document anyone can read, so all give false, with the message in `error`;
// `document` is then untouched.
bool parse_json(const std::string& text, Json& document, std::string& error);

// Whether the containers of a JSON text nest deeper than `limit`. Brackets inside strings do not
// count; for a text that is not JSON the answer may be too high, never too low for the part the
// parser reads.
bool nested_deeper_than(std::string_view text, int limit);
}  // namespace quor
