#include "app/host_events.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/app_state.h"

namespace quor::app {

std::string serialise_host_event(const Json& event) {
  // The library's compact form already meets the page's rules. Bytes that are not UTF-8 (a file
  // name from a signed index may hold any) become U+FFFD: the event still reaches the page.
  return event.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string host_event_script(const std::string& event_text) {
  // The JSON text is itself a valid script expression; the guard makes an event that arrives
  // before the page script has run do nothing.
  return "window.onHostEvent && window.onHostEvent(" + event_text + ");";
}

void post_host_event(const Json& event) {
  AppState& state = app_state();
  platform::PageHost* host = state.page_host.load();
  if (host == nullptr || state.shutting_down.load()) return;
  std::string text = serialise_host_event(event);
  {
    const std::lock_guard<std::mutex> lock(state.event_queue_mutex);
    state.event_queue.push_back(std::move(text));
  }
  host->post_wakeup();
}

void drain_host_events() {
  AppState& state = app_state();
  platform::PageHost* host = state.page_host.load();
  if (host == nullptr || !host->view_ready()) return;
  std::vector<std::string> pending;
  {
    const std::lock_guard<std::mutex> lock(state.event_queue_mutex);
    pending.swap(state.event_queue);
  }
  // The page is called only after the lock is released, so no producer waits for it.
  for (const std::string& text : pending) host->execute_script(host_event_script(text));
}

void post_toast(const std::string& text) { post_host_event({{"type", "toast"}, {"text", text}}); }

void post_text_scale(double scale) { post_host_event({{"type", "textScale"}, {"scale", scale}}); }

}  // namespace quor::app
