#pragma once
// The launcher's rules for relative paths, applied on the publishing side: a path the launcher
// would reject makes it refuse the whole manifest, so the publisher must refuse it first, and the
// index must mark critical exactly what the launcher's own rule marks.
#include <set>
#include <string>
#include <vector>

namespace quor::publish {

// Why the launcher would refuse `rel` (a "/" separated client path), or "" when it accepts it.
std::string path_rejection_reason(const std::string& rel);

// Why the Windows edition alone would refuse `rel`, a path every edition accepts: Windows cannot
// store one of its parts as named (a device, a trailing dot or blank, a refused character). ""
// when it would not.
std::string windows_path_refusal(const std::string& rel);

// Critical by the launcher's built-in rule or by membership of `critical_set` (lower-cased).
bool is_critical_path(const std::string& rel, const std::set<std::string>& critical_set);

// A file the launcher leaves to the player once it is there: the game's settings file whatever
// the operator says, and each path of `named` (the --player-file paths), paths compared as the
// launcher compares them (letter case folded as Windows folds it).
bool is_player_path(const std::string& rel, const std::vector<std::string>& named);

}  // namespace quor::publish
