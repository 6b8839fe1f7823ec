#include "common/json.h"

#include <cmath>
#include <limits>

namespace quor {
namespace {

std::int32_t saturate_i64(std::int64_t value) {
  if (value > std::numeric_limits<std::int32_t>::max()) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (value < std::numeric_limits<std::int32_t>::min()) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(value);
}

std::int32_t truncate_to_i32(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (value <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);  // in range: cuts the fraction off
}

}  // namespace

std::uint64_t truncate_to_u64(double value) {
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  if (value <= -9223372036854775808.0) return std::uint64_t{1} << 63;
  if (value < 0) return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
  return static_cast<std::uint64_t>(value);
}

std::uint64_t read_u64(const Json& object, const char* key) {
  if (object.is_object()) {
    const auto it = object.find(key);
    if (it != object.end() && it->is_number_float()) return truncate_to_u64(it->get<double>());
  }
  return object.value(key, std::uint64_t{0});
}

std::int32_t read_i32(const Json& object, const char* key, std::int32_t fallback) {
  if (!object.is_object()) return object.value(key, fallback);  // the library's type error
  const auto it = object.find(key);
  if (it == object.end()) return fallback;
  if (it->is_number_unsigned()) {
    const std::uint64_t value = it->get<std::uint64_t>();
    return value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
               ? std::numeric_limits<std::int32_t>::max()
               : static_cast<std::int32_t>(value);
  }
  if (it->is_number_integer()) return saturate_i64(it->get<std::int64_t>());
  if (it->is_number_float()) return truncate_to_i32(it->get<double>());
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  return it->get<std::int32_t>();  // a string, array, object or null: the library's type error
}

std::uint64_t read_count(const Json& object, const char* key, std::uint64_t fallback) {
  if (!object.is_object()) return object.value(key, fallback);  // the library's type error
  const auto it = object.find(key);
  if (it == object.end()) return fallback;
  if (!it->is_number_unsigned()) {
    throw Json::type_error::create(302, std::string("a whole number of 0 or more is needed for ") +
                                            key + ", not " + it->dump(),
                                   &*it);
  }
  return it->get<std::uint64_t>();
}

bool parse_json(const std::string& text, Json& document, std::string& error) {
  if (nested_deeper_than(text, kMaxJsonDepth)) {
    error = "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    return false;
  }
  try {
    document = Json::parse(text);
    return true;
  } catch (const Json::parse_error& refused) {
    error = refused.what();
  } catch (const Json::out_of_range& refused) {
    error = refused.what();
  }
  return false;
}

bool nested_deeper_than(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > limit) return true;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return false;
}

}  // namespace quor
