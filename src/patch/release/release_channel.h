#pragma once
// Release channels. A realm serves its players the live release, release.json; it may also
// serve releases that only launchers set to a channel fetch (a test build for a few testers, say),
// each at channels/<name>/release.json beside it. A channel's release names documents and chunks
// of the same tree, fetched as the live release's are. It says which channel it was signed for
// (the member "channel"; the live release carries none), so that a mirror cannot hand a test
// build to live players, or the live release to testers, under the other's name. Launchers keep
// the serials they accepted per release key and channel: a tester who goes back to live is not
// refused for having seen a higher serial on a test channel.
#include <string>

#include "common/json.h"

namespace quor::patch {

// The channel every launcher follows unless told otherwise: the tree's own release.json.
inline constexpr const char* kLiveChannel = "live";
inline constexpr std::size_t kMaxChannelNameBytes = 32;

// A channel's name: 1 to 32 of the characters a-z, 0-9 and "-". A name that fits goes into an
// address and a file path as it is; "live" is one too.
bool is_channel_name(const std::string& text);

// The channel a preference or an option names: `text` when it is a channel's name, else live.
std::string channel_or_live(const std::string& text);

// Where the channel's release descriptor lies, relative to the service: "release.json" for live,
// else "channels/<name>/release.json". `channel` is a channel's name or empty (live).
std::string release_address(const std::string& channel);

// The entry of the record of accepted serials for a release key (64 hex digits) and a channel:
// the key alone for live, as records have always held it, else the key, "/" and the channel.
std::string serial_record_key(const std::string& key_hex, const std::string& channel);

// The channel a signed release was published for: its member "channel", live when absent. Empty
// when the member is there but no channel's name.
std::string release_channel_of(const Json& release);

// Empty when the signed release at `address` was published for `channel`; else the failure,
// beginning "SECURITY ERROR".
std::string check_release_channel(const Json& release, const std::string& channel,
                                  const std::string& address);

}  // namespace quor::patch
