#pragma once
// The rule that keeps a game out of the system's own folders, apart from the look-ups that feed it
// (links resolved, the player's home folders found), so that it can be run on any paths. Shared by
// the files of this folder and their tests only.
#include <string>
#include <string_view>
#include <vector>

namespace quor::platform::posix {

// True when `resolved` -- an absolute path with every link on it resolved -- is one of the
// system's own folders or lies below one, unless it is at or below one of `player_homes`.
// `player_homes` are resolved too, each a folder the effective user owns. A home that is "/" or
// one of the system's folders themselves opens nothing: a stray HOME=/usr must not hand /usr to
// the game.
bool is_system_path(std::string_view resolved, const std::vector<std::string>& player_homes);

}  // namespace quor::platform::posix
