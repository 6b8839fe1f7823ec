#pragma once
// The launcher's preferences as a plain record, with their defaults. The window glue (src/app)
// loads and saves it as launcher_config.json; the state snapshot (src/game) shows it to the page.
// It lives below both so that neither floor reaches into the other for it. No I/O here.
#include <cstdint>
#include <string>

namespace quor::config {

std::string default_patch_base_url();  // "https://" + primary service host + "/patch"
std::string default_status_url();      // "https://" + primary service host + "/api/status"

struct LauncherConfig {
  // Game client folder (holds engine.exe once installed): decided by the load, changed only by
  // the player's choice of another folder.
  std::string client_dir;
  std::string patch_base_url = default_patch_base_url();
  std::string status_url = default_status_url();
  std::string installed_version;    // game version brought in by the last successful run
  std::string last_seen_changelog;  // changelog version the player acknowledged
  // Version of a newer launcher whose notice (this copy cannot update itself, and how to get the
  // new one) the player dismissed: the notice of that version is not shown again.
  std::string dismissed_launcher_notice;
  bool auto_patch = true;           // start a sync run as soon as the page is ready
  bool close_on_launch = false;     // close the launcher once the game has started
  std::uint64_t download_limit_kib = 0;  // KiB per second for a whole run; 0: no limit
  // The release channel runs follow: "live" (the realm's release.json) or the name of a channel
  // the realm publishes for testers (patch/release/release_channel.h). Never anything else: a
  // value that is no channel's name loads as live.
  std::string channel = "live";
};

}  // namespace quor::config
