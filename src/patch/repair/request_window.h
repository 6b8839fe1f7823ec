#pragma once
// How many chunk requests a repair keeps in flight. A chunk costs a round trip before its first
// byte, so a line is kept busy only by enough requests to cover its bandwidth-delay product: on a
// gigabit line 60 ms away that is some 7.5 MB, thirty chunks of 256 KiB, where eight streams that
// each wait for their chunk before asking for the next would carry a quarter of it.
//
// The window starts at the eight streams a server without HTTP/2 is given, and from the rate and
// the round trip the run measures it is set to one and a half times the requests that cover the
// bandwidth-delay product, plus those eight. While the window itself holds the rate back, that
// raises it step by step (by about half, at most to twice, each time); on a full line it settles.
// Only a server that multiplexes requests on its connections (HTTP/2) gets more than the eight,
// and never so many that the chunks in flight pass the memory they are allowed.
#include <cstdint>

namespace quor::patch {

// Requests in flight a server that carries one request per connection is given, and the least
// any server gets: one per connection, on the eight connections a run opens at most.
inline constexpr std::int32_t kBaseRequestWindow = 8;
// The most requests in flight at once: 64 on each of the eight connections, enough for chunks of
// 64 KiB on a gigabit line 150 ms away.
inline constexpr std::int32_t kMaxRequestWindow = 512;
// Compressed chunk bytes requested and not yet placed, at most (more when eight of the largest
// chunks need more): 1.5 times the bandwidth-delay product of a gigabit line 150 ms away.
inline constexpr std::uint64_t kInFlightBytes = 32ull * 1024 * 1024;

struct LineReading {
  double bytes_per_second = 0;   // chunk bytes received lately
  double round_trip_seconds = 0; // the shortest wait for a chunk's first byte so far; 0: none yet
  bool multiplexed = false;      // the server carries many requests on each connection
};

struct WindowBounds {
  std::int32_t most = kMaxRequestWindow;  // a lower bound of the caller's (a download limit)
  std::uint64_t average_chunk_bytes = 0;  // compressed, of the chunks to download
  std::uint64_t largest_chunk_bytes = 0;
};

// The most requests the memory allows for chunks of these sizes, and `bounds.most`.
std::int32_t window_ceiling(const WindowBounds& bounds);

// The window for what the line showed so far; `current` is the window in force.
std::int32_t next_request_window(std::int32_t current, const LineReading& line,
                                 const WindowBounds& bounds);

}  // namespace quor::patch
