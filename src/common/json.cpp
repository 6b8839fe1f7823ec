#include "common/json.h"

#include <limits>

namespace quor {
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

bool parse_json(const std::string& text, Json& document, std::string& error) {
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

}  // namespace quor
