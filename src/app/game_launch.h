#pragma once
// The page's PLAY button: the window's side of starting the game.
namespace quor::app {

// UI thread. Starts the game, or tells the player why it cannot (the game PLAY started is still
// running among the reasons: one game at a time); then closes the launcher (close_on_launch) or
// minimises it and watches the game on the game thread, which brings the window back with a toast
// when the game ends within five seconds, and follows it to its end. Never waits for a watcher.
void launch_game();

}  // namespace quor::app
