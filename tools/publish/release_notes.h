#pragma once
// What a release tells players beside its files: the urgent notice, which stays from one release
// to the next until the operator replaces or clears it, and the patch notes, which should have an
// entry for the version published.
#include <ostream>
#include <string>
#include <vector>

#include "publish.h"

namespace quor::publish {

// The urgent notice the release `tree` serves; empty when it has none or serves no release.
std::string served_urgent_notice(const std::string& tree);

// The notice the new release carries: --urgent-notice when given (an empty one clears it); else
// the one the release before carries -- the tree --previous names when it serves one, else the
// tree built over -- which is said on `err`.
std::string urgent_notice_for(const BuildOptions& options, std::ostream& err);

// The channels the new release lists for the launcher's settings page ("channels"):
// --list-channels when given (empty: none); else those the release before lists, which is said
// on `err`.
std::vector<std::string> listed_channels_for(const BuildOptions& options, std::ostream& err);

// Warns on `err` when the published changelog has no entry for `game_version`, or has one that
// the launcher's page does not show as the latest (the page takes the first entry).
void check_changelog_entry(const std::string& changelog_bytes, const BuildOptions& options,
                           std::ostream& err);

}  // namespace quor::publish
