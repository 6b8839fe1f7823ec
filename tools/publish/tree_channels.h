#pragma once
// Release channels of a tree. The live release is the tree's release.json; a channel's release
// (a test build for a few testers) is channels/<name>/release.json beside it, which only launchers
// set to that channel fetch. A channel's folder holds what is the channel's own: its release.json
// and signature, its record of releases (channels/<name>/docs/history.json, in the same form as
// the tree's docs/history.json, which stays the live release's) and the launchers it offers
// (channels/<name>/launcher/...). Documents and chunks are named after their content and shared
// by every channel in the tree's docs/ and chunks/: publishing the same client to live after
// testing it writes no chunk again. Serials, expiry and --keep count per channel, as launchers
// count serials per channel. A tree without channels is as it always was.
#include <ostream>
#include <string>
#include <vector>

#include "publish.h"
#include "release_history.h"

namespace quor::publish {

inline constexpr const char* kChannelFolder = "channels";

// The channel an option names: empty for live ("live" or nothing), else the name. Throws
// UsageError naming `option` for a text that is no channel's name.
std::string channel_option(const std::string& option, const std::string& text);

// The channels an option lists, comma-separated ("staging,beta"; empty: none), in the order
// given, without repeats and without live, which every launcher offers. Throws UsageError.
std::vector<std::string> channel_list_option(const std::string& option, const std::string& text);

// Where a release of the tree lives. `tree` holds the documents, the chunks and the lock, shared
// by every channel; `folder` the release.json, its signature and the record of releases: the tree
// itself for live, `tree`/channels/<name> for a channel.
struct ReleasePlace {
  std::string tree;
  std::string folder;
  bool empty() const { return folder.empty(); }
};

// The place of `channel` (empty: live) in `tree`.
ReleasePlace release_place(const std::string& tree, const std::string& channel);

// The release a --previous tree gives a build of `channel`: the channel's, or, before the
// channel had one, the tree's live release (whose file versions and serial it then continues).
ReleasePlace previous_place(const std::string& previous_dir, const std::string& channel);

// The release a build continues (its key, and what a dry run compares with): the channel's own
// when it serves one; for a channel's first release, the tree's live release; else the one
// --previous gives; none (empty) for a tree's first release.
ReleasePlace followed_place(const BuildOptions& options);

// True when `folder` has a release.json.
bool serves_release_at(const std::string& folder);

// The text of a release's place for messages: "<tree>" for live, "<tree>, channel <name>".
std::string place_name(const ReleasePlace& place);

// The channels of `tree` that have a folder with a release or a record in it, in name order.
// Only folders whose names are channels' names count; links are not followed.
std::vector<std::string> tree_channels(const std::string& tree);

// The releases every release place of `tree` other than `channel`'s keeps (the live release and
// every channel's), as releases_in_tree gives them: documents a build of one channel must not
// remove, since launchers on the other channels need them.
std::vector<ReleaseRecord> releases_of_other_channels(const std::string& tree,
                                                      const std::string& channel,
                                                      std::ostream& err);

}  // namespace quor::publish
