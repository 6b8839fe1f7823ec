#include "release_notes.h"

#include "common/json.h"
#include "release_history.h"
#include "tree_io.h"

namespace quor::publish {
namespace {

bool serves_release(const std::string& tree) {
  std::string ignored;
  return !tree.empty() &&
         read_file_if_present(tree + "/release.json", kMaxReleaseBytes, ignored);
}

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

std::string urgent_notice_for(const BuildOptions& options, std::ostream& err) {
  if (options.urgent_notice_given) return options.urgent_notice;
  const std::string& before =
      serves_release(options.previous_dir) ? options.previous_dir : options.out_dir;
  const std::string notice = served_urgent_notice(before);
  if (!notice.empty()) {
    err << "quor_publish: the urgent notice of the release before (" << before
        << "/release.json) stays: \"" << notice
        << "\"; --urgent-notice replaces it, --urgent-notice \"\" clears it\n";
  }
  return notice;
}

void check_changelog_entry(const std::string& changelog_bytes, const BuildOptions& options,
                           std::ostream& err) {
  if (options.changelog_file.empty()) return;  // the generated one announces the version
  Json changelog;
  std::string error;
  if (!parse_json(changelog_bytes, changelog, error) || !changelog.is_object()) return;
  const auto entries = changelog.find("entries");
  std::string first;
  bool found = false;
  if (entries != changelog.end() && entries->is_array()) {
    for (const Json& entry : *entries) {
      const std::string version = entry_version(entry);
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
