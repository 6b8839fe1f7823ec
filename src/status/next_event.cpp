#include "status/next_event.h"

#include <cmath>
#include <string>

namespace quor::status {
namespace {

constexpr int kNotRanked = 999;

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

// 0 for "live", 1 for "soon", 2 for "upcoming"; kNotRanked for anything else.
int rank_of(const std::string& status) {
  if (status == "live") return 0;
  if (status == "soon") return 1;
  if (status == "upcoming") return 2;
  return kNotRanked;
}

}  // namespace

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

PickedEvent pick_next_event(const Json& events) {
  PickedEvent best;
  if (!events.is_array()) return best;
  int best_rank = kNotRanked;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const Json& entry = events[i];
    // value() refuses an entry that is not an object with the library's type error.
    const int rank = rank_of(entry.value("status", std::string()));
    if (rank == kNotRanked) continue;
    const std::int32_t sec =
        rank == 0 ? read_i32(entry, "remaining_sec", 0) : read_i32(entry, "next_in_sec", kNoSeconds);
    if (rank < best_rank || (rank == best_rank && sec < best.sec)) {
      best.index = i;
      best_rank = rank;
      best.sec = sec;
    }
  }
  return best;
}

}  // namespace quor::status
