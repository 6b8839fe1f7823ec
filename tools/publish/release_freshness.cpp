/*
 * Works out the serial for a new release from the records of two trees, and writes that serial and
 * an optional expiry into the release's JSON.
 */
#include "release_freshness.h"

#include <algorithm>
#include <chrono>

#include "common/utc_time.h"
#include "publish.h"
#include "release_history.h"

namespace quor::publish {

std::uint64_t next_serial(const std::vector<ReleaseRecord>& in_tree,
                          const std::vector<ReleaseRecord>& previous_tree) {
  // Records without a serial hold 0, so trees with none give 1, while highest serials of 4 and 7
  // give 8.
  std::uint64_t highest = 0;
  for (const auto* releases : {&in_tree, &previous_tree}) {
    for (const ReleaseRecord& record : *releases) highest = std::max(highest, record.serial);
  }
  // Adding one to the largest value would wrap to 0, below every earlier serial.
  if (highest == UINT64_MAX) throw PublishError("the tree's release serial cannot grow any more");
  return highest + 1;
}

void stamp_freshness(Json& release, std::uint64_t serial,
                     const std::optional<std::uint64_t>& expires_in_days) {
  release["serial"] = serial;
  if (!expires_in_days) return;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // 30 days add 2592000 seconds to now.
  release["expires"] =
      format_rfc3339(now + static_cast<std::int64_t>(*expires_in_days) * 86400);
}

}  // namespace quor::publish
