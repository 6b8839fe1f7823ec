/*
 * Computes how many chunk requests may be in flight. next_request_window derives a target from the
 * measured rate and round trip, then keeps it between a floor and what window_ceiling allows. No
 * state is held here: the caller carries the current window from call to call.
 */
#include "patch/repair/request_window.h"

#include <algorithm>
#include <cmath>

namespace quor::patch {

std::int32_t window_ceiling(const WindowBounds& bounds) {
  std::int32_t most = std::clamp(bounds.most, 1, kMaxRequestWindow);
  if (bounds.average_chunk_bytes == 0) return std::min(most, kBaseRequestWindow);
  // Eight of the largest chunks are always allowed, as eight streams always were.
  const std::uint64_t memory =
      std::max(kInFlightBytes, bounds.largest_chunk_bytes * kBaseRequestWindow);
  // With 256 KiB chunks and 32 MiB of memory this allows 128 requests.
  const std::uint64_t fit = memory / bounds.average_chunk_bytes;
  most = static_cast<std::int32_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(most), fit));
  return std::max(most, std::min(bounds.most, kBaseRequestWindow));
}

std::int32_t next_request_window(std::int32_t current, const LineReading& line,
                                 const WindowBounds& bounds) {
  const std::int32_t ceiling = window_ceiling(bounds);
  const std::int32_t floor = std::min(kBaseRequestWindow, ceiling);
  if (!line.multiplexed) return floor;
  if (line.round_trip_seconds <= 0 || line.bytes_per_second <= 0 ||
      bounds.average_chunk_bytes == 0) {
    return std::clamp(current, floor, ceiling);
  }
  const double covering = line.bytes_per_second * line.round_trip_seconds /
                          static_cast<double>(bounds.average_chunk_bytes);
  // 10,000,000 bytes per second, 0.1 s and 100,000-byte chunks give 10 covering requests and a
  // target of 23; from a window of 8, the step limit allows 16 first.
  const double wanted = std::ceil(1.5 * covering) + kBaseRequestWindow;
  const double step_limit = 2.0 * std::max(current, floor);
  const double next = std::min({wanted, step_limit, static_cast<double>(ceiling)});
  return std::max(floor, static_cast<std::int32_t>(next));
}

}  // namespace quor::patch
