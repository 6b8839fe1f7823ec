#pragma once
// Which of the realm's scheduled events the page counts down to.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include "common/json.h"

namespace quor::status {

// Seconds of an event that does not say when it starts.
inline constexpr std::int32_t kNoSeconds = std::numeric_limits<std::int32_t>::max();

struct PickedEvent {
  std::optional<std::size_t> index;  // position of the chosen entry in the array; none qualified
  std::int32_t sec = kNoSeconds;     // its seconds, as ranked: remaining_sec or next_in_sec
};

// Ranks the entries of an events array: a "live" entry beats a "soon" one, which beats an
// "upcoming" one, whatever their seconds; within a class the fewest seconds win ("remaining_sec",
// default 0, for live entries, "next_in_sec", default kNoSeconds, for the others, both read with
// read_i32); on a tie the earlier entry wins. Entries with any other "status" (or none) are passed
// over, and so is everything when `events` is not an array.
// An entry that is not an object, or a member of the wrong type, throws the JSON library's
// type error.
PickedEvent pick_next_event(const Json& events);

}  // namespace quor::status
