#pragma once
// One launcher window per player. The window mode claims it before it touches anything; a later
// start that finds it claimed asks the window holding it to come to the front, and ends. The
// system drops a claim when its process ends, however it ends (a crash, a kill), so no claim
// outlives its launcher and none is ever left stale.
//
// Linux: an flock(2) on "launcher_window.lock" in the data folder (private to the player), and
// beside it the Unix socket "launcher_window.socket", on which the holder answers requests to
// come to the front. Windows: a named mutex of the player's logon session and user, and the
// launcher's window found by its class, "QuorLauncherWindow", which answers a window message.
//
// The console modes never claim anything: a check, a bench run or the self-update's swap runs
// beside a window.
#include <functional>
#include <memory>
#include <string>

namespace quor::platform {

class WindowClaim {
 public:
  WindowClaim();
  ~WindowClaim();
  WindowClaim(const WindowClaim&) = delete;
  WindowClaim& operator=(const WindowClaim&) = delete;

  // `claimed`: this process holds the player's launcher window until release(). `taken`:
  // another process holds it. `unavailable`: the system cannot tell (a data folder whose file
  // system cannot lock, say); the window then runs unguarded rather than not at all.
  enum class Outcome { claimed, taken, unavailable };
  // Never waits. `data_dir` is the launcher's data folder.
  Outcome try_claim(const std::string& data_dir);

  // Called for each request of a later start to come to the front, with the desktop's
  // activation token of that start (empty when it had none); returns false when the window is
  // closing and a new one should wait for it to end. Linux runs it on a thread of the claim's
  // own; on Windows the window itself answers (see page_host.h) and it is never called. Only once
  // claimed; false when requests cannot be answered (no socket could be made).
  using RaiseRequest = std::function<bool(const std::string& activation_token)>;
  bool answer_raise_requests(RaiseRequest raise);
  // Stops answering (a later start then hears nothing and waits) but keeps the claim: shut-down
  // stops answering before the window's host goes, and lets the claim go once it has ended.
  void stop_answering();

  // Stops answering and lets the claim go. Also done by the destructor.
  void release();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

enum class RaiseAnswer {
  raised,     // the window holding the claim came to the front
  closing,    // it is shutting down: a new window may follow it once it has ended
  no_answer,  // nothing answered (the holder is starting, or hangs)
};

// Asks the launcher window holding the player's claim to come to the front, handing it this
// start's activation token. Waits a few seconds at most.
RaiseAnswer ask_launcher_window_to_raise(const std::string& data_dir);

}  // namespace quor::platform
