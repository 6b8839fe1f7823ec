#pragma once
// Starting the game client and watching its first seconds. A Windows engine.exe runs under Wine;
// any other executable is started directly. The window glue (minimise, close, restore, toasts)
// lives in the app; this part knows processes and texts only.
#include <atomic>
#include <string>

#include "game/executable_kind.h"
#include "platform/platform.h"

namespace quor::game {

struct GameLaunchRequest {
  std::string client_dir;
  bool dxvk_enabled = false;
  std::string output_log;  // the game's (and Wine's) output; read back to explain an early exit
  // This process found before that Wine runs 32-bit programs: no need to ask again.
  bool wine32_confirmed = false;
};

struct StartedGame {
  platform::ChildProcess process;
  ExecutableKind kind = ExecutableKind::native;
  bool under_wine = false;
  std::string output_log;
};

struct GameLaunchResult {
  std::string toast;  // why nothing was started; empty when the game runs
  StartedGame game;
  bool wine32_confirmed = false;  // Wine was found to run 32-bit programs, now or before
};

// Applies the renderer choice and starts engine.exe from the client folder. A 32-bit Windows game
// under Wine starts only once Wine was seen to run a 32-bit program of its own (see
// wine_support.h); one that certainly cannot run is refused with the text that says why.
GameLaunchResult start_game(const GameLaunchRequest& request);

// What the game's first five seconds (50 waits of 100 ms, less when `stop` is set) showed.
struct FirstSeconds {
  // Still running: the game is not released, for wait_for_game_end() or release_game().
  bool running = false;
  // The early-exit text to show the player; empty when the game runs on, ended with 0, or the
  // watch was stopped.
  std::string text;
};
FirstSeconds watch_first_seconds(StartedGame& game, const std::atomic<bool>& stop);

// watch_first_seconds() that lets go of a game still running: its text only.
std::string watch_game(StartedGame& game, const std::atomic<bool>& stop);

// Waits, in steps of 100 ms, until the game ends or `stop` is set; the game is released either
// way. For whoever must know when the game has ended: one game at a time.
void wait_for_game_end(StartedGame& game, const std::atomic<bool>& stop);

// Stops watching without waiting: the game runs on.
void release_game(StartedGame& game);

// The text for a game that ended early with `exit_status` (shell style: 128 + n for signal n).
std::string early_exit_text(const StartedGame& game, int exit_status);

}  // namespace quor::game
