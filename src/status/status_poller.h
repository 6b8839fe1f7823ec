#pragma once
// The realm status poller: a background thread, from start-up to shut-down, that fetches the
// realm's status about every six seconds and its events on every tenth cycle (about once a
// minute), and hands the page a "serverStatus" event each cycle and a "nextEvent" event whenever
// the events name one.
//
// Each cycle: read the status address afresh; fetch it; when that fails and the address names the
// primary service host, fetch the fallback status address instead. Post "serverStatus". On cycles
// 0, 10, 20, ... fetch the events beside whichever status address was tried last and post
// "nextEvent" when an entry qualifies. Then pause in short steps, watching the stop flag.
#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "common/json.h"

namespace quor::status {

// Fetch events on cycles that are multiples of this.
inline constexpr int kEventsEveryCycles = 10;

// The pause between cycles: `pause_steps` sleeps of `pause_step`, the stop flag looked at before
// each. Tests shorten it; the launcher keeps the defaults (six seconds in 100 ms steps).
struct PollerTiming {
  std::chrono::milliseconds pause_step{100};
  int pause_steps = 60;
};

struct PollerContext {
  // The status address, read at the start of every cycle (the caller copies it under its own
  // lock), so a changed preference takes effect in the next cycle.
  std::function<std::string()> status_url;
  // Hands one event to the page; called on the poller's thread.
  std::function<void(const Json&)> post_event;
  // The stop flag, watched at the start of each cycle, before the events request, before each
  // pause step and by every request as its cancel flag. Without one the poller does not start.
  const std::atomic<bool>* stop = nullptr;
  PollerTiming timing;
};

// The thread body. Opens its own transfer session and closes it on the way out. Returns within
// about one pause step of `stop` being set (a request in flight notices the flag as well), or
// at once, without a message, when status_url or post_event throws; the page then keeps the last
// status it received.
void run_status_poller(const PollerContext& context);

}  // namespace quor::status
