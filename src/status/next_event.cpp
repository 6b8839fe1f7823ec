#include "status/next_event.h"

#include <string>

namespace quor::status {
namespace {

constexpr int kNotRanked = 999;

// 0 for "live", 1 for "soon", 2 for "upcoming"; kNotRanked for anything else.
int rank_of(const std::string& status) {
  if (status == "live") return 0;
  if (status == "soon") return 1;
  if (status == "upcoming") return 2;
  return kNotRanked;
}

}  // namespace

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
