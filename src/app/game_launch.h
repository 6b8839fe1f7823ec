#pragma once
// The page's PLAY button: the window's side of starting the game.
namespace quor::app {

// UI thread. Starts the game, or tells the player why it cannot; then closes the launcher
// (close_on_launch) or minimises it and watches the game's first five seconds on the game
// thread, which brings the window back with a toast when the game ends early.
void launch_game();

}  // namespace quor::app
