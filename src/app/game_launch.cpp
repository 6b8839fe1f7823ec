#include "app/game_launch.h"

#include "app/host_events.h"

namespace quor::app {

void launch_game() {
  // This build does not start the game yet; the player hears so instead of nothing happening.
  post_host_event({{"type", "toast"},
                   {"text", "Starting the game comes with the next launcher update."}});
}

}  // namespace quor::app
