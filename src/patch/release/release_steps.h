#pragma once
// The steps of the release stage, one file each.
#include <string>

#include "patch/run_state.h"

namespace quor::patch {

// The channel the run follows (release_channel.h): the player's choice when it is a channel's
// name, else live.
std::string run_channel(const RunState& run);

// The run's mirror list before the release is known: the base address, plus the fallback address
// when the base address is on the primary service host.
void build_mirror_list(RunState& run);
// With two or more mirrors, one quick look at the first; when it does not answer, the fallback is
// tried first from then on.
void probe_first_mirror(RunState& run);
// Appends the release's "mirrors" strings that are not in the list yet.
void merge_release_mirrors(RunState& run);

// True when a newer launcher was downloaded, checked, staged and its swap process started; the
// run must then end at once.
bool try_self_update(RunState& run);

// Fetches and delivers the changelog. False when the run must end (signature failure).
bool deliver_changelog(RunState& run);

}  // namespace quor::patch
