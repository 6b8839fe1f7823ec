/*
 * Maps channel names to folders of a service tree and finds which of those folders hold releases.
 * Option texts are checked and normalised first, so that the empty string stands for live
 * everywhere after that. release_place then turns a tree and channel into paths, and the lookups
 * for a previous or followed release build on it together with serves_release_at. Listing the
 * channels feeds the collection of releases that other channels still keep.
 */
#include "tree_channels.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "patch/release/release_channel.h"
#include "publish.h"
#include "tree_io.h"

namespace quor::publish {
namespace fs = std::filesystem;

std::string channel_option(const std::string& option, const std::string& text) {
  if (!patch::is_channel_name(text)) {
    throw UsageError(option + " must be a channel's name, 1 to 32 of a-z, 0-9 and -: \"" + text +
                     "\"");
  }
  // Live becomes the empty string here, the form in which release_place recognises it.
  return text == patch::kLiveChannel ? "" : text;
}

std::vector<std::string> channel_list_option(const std::string& option, const std::string& text) {
  std::vector<std::string> names;
  if (text.empty()) return names;
  std::size_t start = 0;
  // The bound is inclusive so that the piece after a trailing comma is checked as well. The last
  // piece ends at text.size(), which sets start one past it and ends the loop. "live,beta,beta"
  // gives just "beta".
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string name = channel_option(option, text.substr(start, comma - start));
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) {
      names.push_back(name);
    }
    start = comma + 1;
  }
  return names;
}

ReleasePlace release_place(const std::string& tree, const std::string& channel) {
  if (channel.empty()) return {tree, tree};
  return {tree, tree + "/" + kChannelFolder + "/" + channel};
}

bool serves_release_at(const std::string& folder) {
  std::error_code ec;
  // An empty folder must be ruled out first, or the path would be /release.json at the root.
  // symlink_status does not follow a link, so a linked release.json does not count, and a failed
  // lookup gives false.
  return !folder.empty() && fs::is_regular_file(fs::symlink_status(folder + "/release.json", ec));
}

ReleasePlace previous_place(const std::string& previous_dir, const std::string& channel) {
  if (previous_dir.empty()) return {};
  const ReleasePlace own = release_place(previous_dir, channel);
  // The fallback to live is returned without looking whether it serves anything; followed_place
  // tests that itself.
  if (channel.empty() || serves_release_at(own.folder)) return own;
  return release_place(previous_dir, "");
}

ReleasePlace followed_place(const BuildOptions& options) {
  const ReleasePlace own = release_place(options.out_dir, options.channel);
  if (serves_release_at(own.folder)) return own;
  // A channel is the realm's too: its first release keeps the key the tree's live one has.
  const ReleasePlace live = release_place(options.out_dir, "");
  if (!options.channel.empty() && serves_release_at(live.folder)) return live;
  const ReleasePlace previous = previous_place(options.previous_dir, options.channel);
  if (serves_release_at(previous.folder)) return previous;
  return {};
}

std::string place_name(const ReleasePlace& place) {
  if (place.folder == place.tree) return place.tree;
  return place.tree + ", channel " + fs::path(place.folder).filename().string();
}

std::vector<std::string> tree_channels(const std::string& tree) {
  const fs::path folder = fs::path(tree) / kChannelFolder;
  std::error_code ec;
  // A tree with no channels folder is normal and gives an empty list, not an error.
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return {};
  std::vector<std::string> channels;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Kept apart from ec, so that a failed lookup on one entry skips a test and does not end the
    // listing.
    std::error_code ignored;
    if (!patch::is_channel_name(name) || name == patch::kLiveChannel) continue;
    if (!fs::is_directory(fs::symlink_status(it->path(), ignored))) continue;
    // A record alone is enough: the releases it lists still count for releases_of_other_channels
    // after release.json is gone.
    const bool has_record =
        fs::exists(fs::symlink_status(it->path() / kHistoryPath, ignored));
    if (serves_release_at(it->path().string()) || has_record) channels.push_back(name);
  }
  // A listing that broke off must not pass for a complete one, since a caller would then miss
  // releases whose documents are still needed.
  if (ec) throw PublishError("cannot list " + folder.string() + ": " + ec.message());
  std::sort(channels.begin(), channels.end());
  return channels;
}

std::vector<ReleaseRecord> releases_of_other_channels(const std::string& tree,
                                                      const std::string& channel,
                                                      std::ostream& err) {
  std::vector<ReleaseRecord> releases;
  const auto add = [&](const std::string& other) {
    const std::vector<ReleaseRecord> kept =
        releases_in_tree(release_place(tree, other).folder, err);
    releases.insert(releases.end(), kept.begin(), kept.end());
  };
  // tree_channels leaves live out, so it is added by hand unless live is the channel being
  // excluded. For "beta" in a tree with beta and staging, the result is live's releases, then
  // staging's.
  if (!channel.empty()) add("");
  for (const std::string& other : tree_channels(tree)) {
    if (other != channel) add(other);
  }
  return releases;
}

}  // namespace quor::publish
