#include "app/one_window.h"

#include <thread>

namespace quor::app {

WindowStart claim_launcher_window(platform::WindowClaim& claim, const std::string& data_dir,
                                  const ClaimPatience& patience) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  // Once closing, a window that then stops answering is still on its way out.
  bool closing = false;
  for (;;) {
    if (claim.try_claim(data_dir) != platform::WindowClaim::Outcome::taken) {
      return WindowStart::open_window;
    }
    const platform::RaiseAnswer answer = platform::ask_launcher_window_to_raise(data_dir);
    if (answer == platform::RaiseAnswer::raised) return WindowStart::raised_other;
    closing = closing || answer == platform::RaiseAnswer::closing;
    const auto waited = Clock::now() - start;
    if (waited >= (closing ? patience.while_closing : patience.while_silent)) {
      return WindowStart::gave_up;
    }
    std::this_thread::sleep_for(patience.pause);
  }
}

std::string unanswered_window_text() {
  return "OSMARIND Launcher is already open, but its window does not answer. Close it, or end it "
         "in your system's task manager, then start the launcher again.";
}

}  // namespace quor::app
