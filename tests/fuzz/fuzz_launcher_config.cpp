// launcher_config.json as a damaged or hand-edited file may hold it. Loading never fails, and
// what a save writes loads back as the same preferences.
#include <cstdint>
#include <string>

#include "app/launcher_config.h"
#include "harness.h"
#include "patch/release/release_channel.h"

namespace {

using quor::app::LauncherConfig;

bool same_config(const LauncherConfig& a, const LauncherConfig& b) {
  return a.client_dir == b.client_dir && a.patch_base_url == b.patch_base_url &&
         a.status_url == b.status_url && a.installed_version == b.installed_version &&
         a.last_seen_changelog == b.last_seen_changelog &&
         a.dismissed_launcher_notice == b.dismissed_launcher_notice &&
         a.auto_patch == b.auto_patch && a.close_on_launch == b.close_on_launch &&
         a.download_limit_kib == b.download_limit_kib && a.channel == b.channel;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A launcher folder without a game, so the file's client_dir is looked at.
  const std::string exe_dir = quor::fuzz::scratch_dir();
  const LauncherConfig loaded =
      quor::app::launcher_config_from_text(quor::fuzz::input_text(data, size), exe_dir);
  // Whatever the file says, runs follow a channel whose name an address can carry.
  quor::fuzz::require(quor::patch::is_channel_name(loaded.channel),
                      "the channel is a channel's name");
  // Every string came through the JSON parser, so the save cannot refuse it.
  const std::string saved = quor::app::launcher_config_text(loaded);
  quor::fuzz::require(same_config(quor::app::launcher_config_from_text(saved, exe_dir), loaded),
                      "what a save writes loads back unchanged");
  return 0;
}
