#pragma once
// Every release the publisher signs says how fresh it is, so that a launcher can refuse an older
// signed release served again or a release left to go stale: a serial that grows with every
// release signed over the same tree (kept in the tree's record of releases, docs/history.json, and
// in release.json itself), and an expiry some days after signing.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "release_history.h"

namespace quor::publish {

inline constexpr std::uint64_t kMaxExpiresInDays = 3650;

// One more than the highest serial of the releases of this tree and of the tree published before
// it (each as releases_in_tree gives them, the served release.json among them); 1 for trees that
// have none. Throws PublishError when the serial cannot grow any more.
std::uint64_t next_serial(const std::vector<ReleaseRecord>& in_tree,
                          const std::vector<ReleaseRecord>& previous_tree);

// Sets "serial" and, unless `expires_in_days` is empty, "expires": now plus that many days, in
// whole seconds of UTC, as RFC 3339 text.
void stamp_freshness(Json& release, std::uint64_t serial,
                     const std::optional<std::uint64_t>& expires_in_days);

}  // namespace quor::publish
