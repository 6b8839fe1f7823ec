// The request window from what a line showed: its rate, its round trip, and whether the server
// carries many requests on a connection.
#include "patch/repair/request_window.h"

#include <gtest/gtest.h>

#include <string>

namespace quor::patch {
namespace {

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;
constexpr double kGigabit = 125e6;   // bytes per second
constexpr double k100Megabit = 12.5e6;

TEST(RequestWindow, FollowsTheLineWithinItsBounds) {
  const WindowBounds default_chunks{kMaxRequestWindow, 256 * KiB, MiB};
  const WindowBounds quarter_chunks{kMaxRequestWindow, 64 * KiB, 256 * KiB};
  const struct {
    const char* name;
    std::int32_t current;
    LineReading line;
    WindowBounds bounds;
    std::int32_t expected;
  } cases[] = {
      {"a server without HTTP/2 keeps eight, whatever the line",
       40, {kGigabit, 0.150, false}, default_chunks, 8},
      {"nothing measured yet keeps the window",
       24, {0, 0, true}, default_chunks, 24},
      // Eight requests of 256 KiB each 150 ms: 14 MB/s. Covering that takes eight, one and a
      // half times that plus eight is 20, but a step at most doubles.
      {"held back by the window: it doubles",
       8, {8 * 262144 / 0.150, 0.150, true}, default_chunks, 16},
      {"held back by the window further on: half as much again and eight",
       64, {64 * 262144 / 0.150, 0.150, true}, default_chunks, 104},
      // 100 Mbit/s 60 ms: 750 KB in flight cover the line, 2.86 chunks; 1.5 times that is 5.
      {"a full line lets a large window shrink to what covers it",
       40, {k100Megabit, 0.060, true}, default_chunks, 13},
      // A gigabit line 150 ms away needs 72 chunks of 256 KiB in flight; 108 + 8.
      {"a gigabit line 150 ms away",
       116, {kGigabit, 0.150, true}, default_chunks, 116},
      // 286.1 chunks of 64 KiB cover it; 1.5 times that and eight make 438.
      {"the same line with chunks a quarter the size",
       438, {kGigabit, 0.150, true}, quarter_chunks, 438},
      {"at most the most requests in flight",
       437, {2 * kGigabit, 0.150, true}, quarter_chunks, kMaxRequestWindow},
      // 32 MiB of 1 MiB chunks in flight at most.
      {"large chunks are bounded by memory",
       64, {kGigabit, 0.150, true}, {kMaxRequestWindow, MiB, MiB}, 32},
      {"eight of the largest chunks are always allowed",
       8, {kGigabit, 0.150, true}, {kMaxRequestWindow, 8 * MiB, 8 * MiB}, 8},
      {"a download limit's bound holds",
       8, {kGigabit, 0.150, true}, {2, 256 * KiB, MiB}, 2},
      {"no chunks to size the window by",
       8, {kGigabit, 0.150, true}, {kMaxRequestWindow, 0, 0}, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(next_request_window(c.current, c.line, c.bounds), c.expected);
  }
}

// The window a line settles at, stepped as the run steps it: from eight, each step's rate the
// window's requests give on that line, until it no longer moves.
TEST(RequestWindow, SettlesWhereTheLineIsFullWithinAFewSteps) {
  const struct {
    double rate;
    double round_trip;
    std::uint64_t chunk;
    std::int32_t most_steps;
  } lines[] = {
      {k100Megabit, 0.002, 256 * KiB, 1}, {k100Megabit, 0.150, 256 * KiB, 4},
      {kGigabit, 0.020, 256 * KiB, 3},    {kGigabit, 0.150, 256 * KiB, 6},
      {kGigabit, 0.150, 64 * KiB, 8},
  };
  for (const auto& l : lines) {
    SCOPED_TRACE(std::to_string(l.rate * 8 / 1e6) + " Mbit/s, " +
                 std::to_string(l.round_trip * 1000) + " ms, " + std::to_string(l.chunk) + " B");
    const WindowBounds bounds{kMaxRequestWindow, l.chunk, 4 * l.chunk};
    // Requests that each take a round trip and their own bytes' time on the line.
    const auto rate_of = [&](std::int32_t window) {
      const double per_request = l.round_trip + static_cast<double>(l.chunk) / l.rate;
      return std::min(l.rate, window * static_cast<double>(l.chunk) / per_request);
    };
    std::int32_t window = kBaseRequestWindow;
    int steps = 0;
    for (; steps < 20; ++steps) {
      const std::int32_t next = next_request_window(window, {rate_of(window), l.round_trip, true},
                                                    bounds);
      if (next == window) break;
      window = next;
    }
    EXPECT_LE(steps, l.most_steps);
    EXPECT_GE(rate_of(window), 0.99 * l.rate) << "settled at " << window;
  }
}

}  // namespace
}  // namespace quor::patch
