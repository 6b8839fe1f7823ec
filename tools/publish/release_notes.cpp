/*
 * Decides which urgent notice and channel list a new release takes over from the one before it,
 * and compares the changelog with the version being published. For both carried values an option
 * that was given wins, even an empty one; otherwise release_before() picks a folder and its
 * release.json is read. A release.json that is absent, does not parse or is no object leaves
 * nothing to carry. The changelog check only warns on `err`.
 */
#include "release_notes.h"

#include <algorithm>

#include "common/json.h"
#include "patch/release/release_channel.h"
#include "release_history.h"
#include "tree_channels.h"
#include "tree_io.h"

namespace quor::publish {
namespace {

// Tests only that release.json can be read and leaves its content unparsed. The empty name is
// refused first, since it would turn into "/release.json" at the root of the file system.
bool serves_release(const std::string& tree) {
  std::string ignored;
  return !tree.empty() &&
         read_file_if_present(tree + "/release.json", kMaxReleaseBytes, ignored);
}

// An entry that is no object, or whose version is absent or no string, counts as having the
// version "" instead of ending in an exception.
std::string entry_version(const Json& entry) {
  if (!entry.is_object()) return "";
  const auto version = entry.find("version");
  return version != entry.end() && version->is_string() ? version->get<std::string>() : "";
}

}  // namespace

std::string served_urgent_notice(const std::string& tree) {
  std::string bytes;
  if (tree.empty() || !read_file_if_present(tree + "/release.json", kMaxReleaseBytes, bytes)) {
    return "";
  }
  Json release;
  std::string error;
  if (!parse_json(bytes, release, error) || !release.is_object()) return "";
  const auto notice = release.find("urgent_notice");
  return notice != release.end() && notice->is_string() ? notice->get<std::string>() : "";
}

// The folder of the release before the one being built: what --previous gives, else the release
// the build replaces (a channel's own).
std::string release_before(const BuildOptions& options) {
  const ReleasePlace previous = previous_place(options.previous_dir, options.channel);
  if (serves_release(previous.folder)) return previous.folder;
  // Not tested like the previous folder: before a first release nothing is there, and both callers
  // then take over nothing.
  return release_place(options.out_dir, options.channel).folder;
}

std::string urgent_notice_for(const BuildOptions& options, std::ostream& err) {
  if (options.urgent_notice_given) return options.urgent_notice;
  const std::string before = release_before(options);
  const std::string notice = served_urgent_notice(before);
  if (!notice.empty()) {
    err << "quor_publish: the urgent notice of the release before (" << before
        << "/release.json) stays: \"" << notice
        << "\"; --urgent-notice replaces it, --urgent-notice \"\" clears it\n";
  }
  return notice;
}

// ---- Release channels: the channels a release lists for the launcher's settings page ----

std::vector<std::string> listed_channels_for(const BuildOptions& options, std::ostream& err) {
  if (options.listed_channels_given) return options.listed_channels;
  const std::string before = release_before(options);
  std::string bytes;
  if (!read_file_if_present(before + "/release.json", kMaxReleaseBytes, bytes)) return {};
  Json release;
  std::string error;
  if (!parse_json(bytes, release, error) || !release.is_object()) return {};
  const auto listed = release.find("channels");
  if (listed == release.end() || !listed->is_array()) return {};
  // Keeps the earlier order and the first of equal names: if "beta" is a valid name, ["beta", 7,
  // "beta"] gives one "beta".
  std::vector<std::string> names;
  for (const Json& entry : *listed) {
    if (!entry.is_string()) continue;
    const std::string name = entry.get<std::string>();
    const bool offered = patch::is_channel_name(name) && name != patch::kLiveChannel;
    if (offered && std::find(names.begin(), names.end(), name) == names.end()) {
      names.push_back(name);
    }
  }
  if (!names.empty()) {
    std::string joined;
    for (const std::string& name : names) joined += (joined.empty() ? "" : ",") + name;
    err << "quor_publish: the channels the release before (" << before
        << "/release.json) lists for the launcher's settings stay: " << joined
        << "; --list-channels replaces them, --list-channels \"\" clears them\n";
  }
  return names;
}

void check_changelog_entry(const std::string& changelog_bytes, const BuildOptions& options,
                           std::ostream& err) {
  if (options.changelog_file.empty()) return;  // the generated one announces the version
  Json changelog;
  std::string error;
  // Bytes that do not parse give no warning here; refusing a malformed changelog is the work of
  // changelog_json().
  if (!parse_json(changelog_bytes, changelog, error) || !changelog.is_object()) return;
  const auto entries = changelog.find("entries");
  std::string first;
  bool found = false;
  if (entries != changelog.end() && entries->is_array()) {
    for (const Json& entry : *entries) {
      const std::string version = entry_version(entry);
      // Comparing addresses finds the first element without a counter, and front() is reached only
      // when the array has one. With entries 1.2, 1.3 and game version 1.3, `first` is 1.2 and
      // `found` is true, which gives the second warning below.
      if (&entry == &entries->front()) first = version;
      found = found || version == options.game_version;
    }
  }
  if (!found) {
    err << "quor_publish: warning: the changelog " << options.changelog_file
        << " has no entry for game version " << options.game_version
        << ": players see no notes for this release\n";
  } else if (first != options.game_version) {
    err << "quor_publish: warning: the changelog " << options.changelog_file
        << " lists game version " << options.game_version << " after " << first
        << ", which the launcher shows as the latest update: put the newest entry first\n";
  }
}

}  // namespace quor::publish
