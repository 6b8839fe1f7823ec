#pragma once
// The page's PLAY button.
namespace quor::app {

// UI thread. Starts the game, or tells the player why it cannot.
void launch_game();

}  // namespace quor::app
