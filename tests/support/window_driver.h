// Driving the launcher's real window as a player does: the build under test, a program started
// with exactly a player's environment, and what a screen reader finds in the window through the
// accessibility bus (tests/integration/accessible_window.py).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/json.h"
#include "support/process_runner.h"

namespace quor::test {

// The folder of the launcher under test, and build/artifacts for screenshots (made when missing).
std::string build_dir();
std::string artifacts_dir();
// The development key the demo realm is signed with; a build that trusts another cannot take it.
std::string dev_key_file();
bool build_trusts_the_development_key();

// Checks `condition` every 100 ms until it holds or `limit` has passed; its last answer.
template <typename Condition>
bool wait_until(Condition condition, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return condition();
}

// The exit code of `pid` (128 + the signal that ended it), or -1 when it still runs after `limit`.
int wait_for_exit(pid_t pid, std::chrono::milliseconds limit);

// A program started with exactly `environment`, in `working_dir`, its output in `log`, in a
// process group of its own (so that SIGKILL to the group also ends what it started).
pid_t start_program(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                    const std::string& working_dir, const std::string& log);

// What a screen reader finds in the launcher's window, and its "activate" and focus moves.
class ScreenReader {
 public:
  explicit ScreenReader(std::vector<std::pair<std::string, std::string>> session)
      : session_(std::move(session)) {}
  // Every accessible object of the launcher; empty while it is not on the bus.
  Json read() const;
  // A click on the push button with that page id (or else that name), as a reader's "activate".
  bool press(const std::string& button) const;
  // The keyboard focus moved to the object with that page id.
  bool focus(const std::string& id) const;

 private:
  ProcessOutput run(const std::string& verb, const std::string& what) const;
  std::vector<std::pair<std::string, std::string>> session_;
};

// Of what a screen reader read: the object with that page id (null when there is none), its text,
// whether it is showing, and whether PLAY is there and enabled under its own name.
Json accessible(const Json& window, const std::string& id);
std::string read_text(const Json& window, const std::string& id);
bool showing(const Json& window, const std::string& id);
bool play_ready(const Json& window);

// A text member of the launcher's preferences file; empty when it or the file is not there.
std::string preference(const std::string& config_path, const char* member);

}  // namespace quor::test
