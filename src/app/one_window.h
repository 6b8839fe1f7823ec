#pragma once
// One launcher window per player: the window mode's first step claims it; a later start asks the
// window holding it to come to the front and ends. Never two windows, so never two games, from
// one player's launcher.
#include <chrono>
#include <string>

#include "platform/window_claim.h"

namespace quor::app {

// How long a later start waits for the window holding the claim: while it says it is closing
// (its shut-down joins threads that may be in a transfer), and while nothing answers at all (it
// is starting, its window is already gone, or it hangs).
struct ClaimPatience {
  std::chrono::milliseconds while_closing{120000};
  std::chrono::milliseconds while_silent{60000};
  std::chrono::milliseconds pause{100};
};

enum class WindowStart {
  open_window,   // this process holds the claim (or the system cannot guard it): open the window
  raised_other,  // the player's launcher window came to the front in place of a new one
  gave_up,       // a window holds the claim but never answered
};

// Claims the player's launcher window for this process, or hands this start over to the window
// that holds it; a window that is closing is waited for, and then this one opens.
WindowStart claim_launcher_window(platform::WindowClaim& claim, const std::string& data_dir,
                                  const ClaimPatience& patience = {});

// What a start that gave up tells the player.
std::string unanswered_window_text();

}  // namespace quor::app
