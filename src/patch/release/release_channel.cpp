/*
 * Maps a release channel to its descriptor's address and its serial record key, and checks that a
 * signed release was published for the channel asked for. Empty and "live" mean the same channel
 * here. The address and key builders join a name in unchecked, so it must first have passed
 * is_channel_name, as whatever channel_or_live returns has.
 */
#include "patch/release/release_channel.h"

namespace quor::patch {
namespace {

bool is_live(const std::string& channel) { return channel.empty() || channel == kLiveChannel; }

}  // namespace

bool is_channel_name(const std::string& text) {
  if (text.empty() || text.size() > kMaxChannelNameBytes) return false;
  for (const char c : text) {
    // Dots and slashes stay out, so a name like "../x" cannot lead the address out of channels/.
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!allowed) return false;
  }
  return true;
}

std::string channel_or_live(const std::string& text) {
  return is_channel_name(text) ? text : kLiveChannel;
}

std::string release_address(const std::string& channel) {
  if (is_live(channel)) return "release.json";
  return "channels/" + channel + "/release.json";
}

std::string serial_record_key(const std::string& key_hex, const std::string& channel) {
  if (is_live(channel)) return key_hex;
  return key_hex + "/" + channel;
}

std::string release_channel_of(const Json& release) {
  if (!release.is_object()) return kLiveChannel;
  const auto member = release.find("channel");
  if (member == release.end()) return kLiveChannel;
  if (!member->is_string() || !is_channel_name(member->get<std::string>())) return {};
  return member->get<std::string>();
}

std::string check_release_channel(const Json& release, const std::string& channel,
                                  const std::string& address) {
  // wanted is never empty, so the empty text that a malformed member yields cannot match it.
  const std::string wanted = is_live(channel) ? kLiveChannel : channel;
  const std::string published = release_channel_of(release);
  if (published == wanted) return {};
  if (published.empty()) {
    return "SECURITY ERROR: " + address + " names no channel it was published for.";
  }
  return "SECURITY ERROR: " + address + " was published for the channel \"" + published +
         "\", not \"" + wanted + "\".";
}

}  // namespace quor::patch
