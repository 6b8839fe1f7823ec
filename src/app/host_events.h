#pragma once
// The host-to-page channel. Any thread hands an event (a JSON object with a "type" member) to
// post_host_event, which queues its compact text and wakes the UI thread; the UI thread's
// drain_host_events turns each queued text into a call of the page's window.onHostEvent.
#include "common/json.h"

namespace quor::app {

// Any thread. Dropped when there is no window yet or shut-down has begun. Text that is not valid
// UTF-8 throws the JSON library's error to the caller, and nothing is queued.
void post_host_event(const Json& event);
// A "toast" event: one line of text the page shows for a moment.
void post_toast(const std::string& text);
// A "textScale" event: the desktop's text size, as a factor of the normal one.
void post_text_scale(double scale);

// The event's text as the page receives it: compact, members in key order, non-ASCII written as
// it is, every floating-point number with a decimal point or exponent (0 is 0.0).
std::string serialise_host_event(const Json& event);

// UI thread, on each wake-up. Leaves the queue alone while the view is not ready; otherwise runs
// every queued event in the page, oldest first.
void drain_host_events();

// The script that delivers one serialised event.
std::string host_event_script(const std::string& event_text);

}  // namespace quor::app
