#pragma once
// How fresh a signed release is. A signature says who made a release, not when: whoever can
// serve files to a player could serve an older signed release (a rollback) or keep serving the
// same one for ever (a freeze). Two optional members of release.json say more: `serial`, a whole
// number that grows with every release the publisher signs over the same tree, and `expires`, an
// RFC 3339 time after which the release is stale. The launcher remembers, per release key, the
// highest serial it has accepted (release_serials.json in its data folder; per channel too) and
// refuses a lower one, a release without a serial once one carried it, and an expired one. A
// release with neither member is taken as releases always were, until one with a serial has been
// accepted.
#include <cstdint>
#include <string>

#include "common/json.h"
#include "patch/release/accepted_serials.h"

namespace quor::patch {

// A clock that runs a day behind is forgiven.
inline constexpr std::int64_t kExpiryToleranceSeconds = 24 * 3600;

struct ReleaseFreshness {
  bool has_serial = false;
  std::uint64_t serial = 0;
  bool has_expiry = false;
  std::int64_t expires = 0;  // Unix time
};

// Reads the two members. Empty on success; otherwise the failure, beginning "SECURITY ERROR", for
// a member present but not of its form (a serial that is not a whole number of 0 or more, an
// expiry that is not an RFC 3339 text).
std::string read_release_freshness(const Json& release, ReleaseFreshness& freshness);

// The check of a release whose signature was accepted: empty when it may be used, else the
// failure. A release is used only once its serial is on disk: a new highest serial is recorded
// before anything the release names is used, and a serial that cannot be recorded (a full disk,
// the record's lock held by a launcher that does not let go) refuses the release. A release older
// than the record, or expired, is refused with a text beginning "SECURITY ERROR". A damaged record
// is taken as one that held some serial: only a release that carries one is accepted, and it
// starts the record anew; anything but a plain file in the record's place refuses every release.
// Serials are compared and recorded per release key and `channel` (release_channel.h; empty or
// "live": the live release), and the failures name the channel's release address.
std::string accept_release_freshness(const Json& release, const std::string& channel = {});

// Unix time now, from the system's clock (or a test's).
std::int64_t release_clock_now();

namespace testing {
// Stands in for the system's clock while it lives. Tests only; install before a run.
class ScopedReleaseClock {
 public:
  explicit ScopedReleaseClock(std::int64_t unix_seconds);
  ~ScopedReleaseClock();
  ScopedReleaseClock(const ScopedReleaseClock&) = delete;
  ScopedReleaseClock& operator=(const ScopedReleaseClock&) = delete;
};
}  // namespace testing

}  // namespace quor::patch
