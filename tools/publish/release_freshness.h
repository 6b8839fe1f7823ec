#pragma once
// Every release the publisher signs says how fresh it is, so that a launcher can refuse an older
// signed release served again or a release left to go stale: a serial that grows with every
// release signed over the same tree (kept in the tree's record of releases, docs/history.json, and
// in release.json itself), and an expiry some days after signing.
#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"

namespace quor::publish {

inline constexpr std::uint64_t kMaxExpiresInDays = 3650;

// One more than the highest serial the tree `out_dir` has used, and the tree published before it
// (`previous_dir`, may be empty): their record of releases and the release.json each serves all
// count. 1 for a tree that has none. Throws PublishError when a record cannot be read.
std::uint64_t next_serial(const std::string& out_dir, const std::string& previous_dir);

// Sets "serial" and, unless `expires_in_days` is empty, "expires": now plus that many days, in
// whole seconds of UTC, as RFC 3339 text.
void stamp_freshness(Json& release, std::uint64_t serial,
                     const std::optional<std::uint64_t>& expires_in_days);

}  // namespace quor::publish
