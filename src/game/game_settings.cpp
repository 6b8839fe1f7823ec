/*
 * Turns the graphics flags into a preset name and back; a mix that matches no preset exactly still
 * gets a name.
 */
#include "game/game_settings.h"

namespace quor::game {

std::string detect_preset(const GameSettings& s) {
  // `effect` is not tested here, so "ultra" is reported even with it off.
  if (s.high_effect != 0 && s.shadow != 0 && s.water != 0 && s.grass != 0) return "ultra";
  if (s.shadow != 0 && s.water != 0) return "high";
  if (s.effect != 0) return "medium";
  return "low";
}

void apply_preset(GameSettings& s, const std::string& preset) {
  struct Flags {
    std::int32_t shadow, water, grass, effect, high_effect;
  };
  // An unknown name keeps these zeros, just as "low" does.
  Flags flags{0, 0, 0, 0, 0};
  if (preset == "ultra") {
    flags = {1, 1, 1, 1, 1};
  } else if (preset == "high") {
    flags = {1, 1, 1, 1, 0};
  } else if (preset == "medium") {
    flags = {0, 0, 1, 1, 0};
  }
  s.shadow = flags.shadow;
  s.water = flags.water;
  s.grass = flags.grass;
  s.effect = flags.effect;
  s.high_effect = flags.high_effect;
}

}  // namespace quor::game
