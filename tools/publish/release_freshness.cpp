#include "release_freshness.h"

#include <algorithm>
#include <chrono>

#include "common/utc_time.h"
#include "publish.h"
#include "release_history.h"
#include "tree_io.h"

namespace quor::publish {
namespace {

// A release.json larger than this is no release (the launcher takes documents of 256 MiB at most).
constexpr std::uint64_t kMaxReleaseBytes = 256ull * 1024 * 1024;

// The serial of the release.json `dir` serves; 0 when it has none or there is none.
std::uint64_t served_serial(const std::string& dir) {
  std::string bytes;
  if (!read_file_if_present(dir + "/release.json", kMaxReleaseBytes, bytes)) return 0;
  Json release;
  std::string ignored;
  if (!parse_json(bytes, release, ignored) || !release.is_object()) return 0;
  const auto serial = release.find("serial");
  return serial != release.end() && serial->is_number_unsigned() ? serial->get<std::uint64_t>()
                                                                 : 0;
}

std::uint64_t highest_serial(const std::string& dir) {
  std::uint64_t highest = served_serial(dir);
  for (const ReleaseRecord& record : read_history(dir)) highest = std::max(highest, record.serial);
  return highest;
}

}  // namespace

std::uint64_t next_serial(const std::string& out_dir, const std::string& previous_dir) {
  std::uint64_t highest = highest_serial(out_dir);
  if (!previous_dir.empty()) highest = std::max(highest, highest_serial(previous_dir));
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
  release["expires"] =
      format_rfc3339(now + static_cast<std::int64_t>(*expires_in_days) * 86400);
}

}  // namespace quor::publish
