#include "app/install_offer.h"

#include <mutex>

#include "app/app_state.h"
#include "app/game_presence.h"
#include "app/host_events.h"
#include "app/sync_failure.h"
#include "app/sync_runner.h"
#include "common/text.h"
#include "platform/platform.h"

namespace quor::app {
namespace {

// Takes away a folder made for the offer while nothing is in it: a player who then chooses
// another folder, or none, finds nothing left behind. The install makes it again.
void take_back_empty_folder(const std::string& folder) {
  std::size_t last = folder.size();
  while (last > 1 && !is_native_separator(folder[last - 1])) --last;
  if (last <= 1 || last == folder.size()) return;
  platform::HeldFolder parent;
  // Opened with its separator, so that a drive's root stays the root ("C:\", not "C:").
  if (!parent.open(folder.substr(0, last))) return;
  parent.remove_empty_folder(folder.substr(last));
}

}  // namespace

bool install_allowed(const LauncherConfig& config) {
  if (holds_game(config.client_dir)) return true;
  AppState& state = app_state();
  const std::lock_guard<std::mutex> lock(state.config_mutex);
  return !state.install_approved_folder.empty() &&
         state.install_approved_folder == config.client_dir;
}

Json make_install_offer_event(const std::string& folder, const patch::CheckReport& report,
                              bool free_known, std::uint64_t free_bytes) {
  const bool fits = !free_known || !report.ok || report.space_needed <= free_bytes;
  Json event = {{"type", "installOffer"},
                {"folder", folder},
                {"game_version", report.game_version},
                {"download_bytes", report.download_bytes},
                {"space_needed", report.space_needed},
                {"free_known", free_known},
                {"free_bytes", free_known ? free_bytes : 0},
                {"fits", fits},
                {"error", report.ok ? std::string() : report.error}};
  // A check that could not tell the size is told as a failed run is, in the player's words; the
  // engine's text stays beside them for a report.
  if (!report.ok) event["failure"] = failure_json(account_of_failure(report.error));
  return event;
}

void offer_first_install(const LauncherConfig& config, const std::atomic<bool>& cancel) {
  // The folder a player chose or the default one may not be made yet; the free space is told
  // for it while it is there.
  const bool made = platform::create_directory(config.client_dir);
  patch::SyncOptions options;
  options.download_limit_kib = config.download_limit_kib;
  const patch::CheckReport report =
      patch::check_client(config.client_dir, config.patch_base_url, false, options, &cancel);
  std::uint64_t free_bytes = 0;
  const bool free_known = !cancel.load() && platform::free_disk_space(config.client_dir, free_bytes);
  if (made) take_back_empty_folder(config.client_dir);
  if (cancel.load()) return;
  post_host_event(make_install_offer_event(config.client_dir, report, free_known, free_bytes));
}

void approve_install(const Json& message) {
  const std::string folder = message.value("folder", std::string());
  AppState& state = app_state();
  {
    const std::lock_guard<std::mutex> lock(state.config_mutex);
    // An offer the page showed for a folder since changed says nothing of the new one.
    if (folder.empty() || folder != state.launcher_config.client_dir) return;
    state.install_approved_folder = folder;
  }
  // The check that made the offer may still be ending on the sync thread: the run follows it.
  start_sync_for_new_folder();
}

void carry_install_approval(const std::string& old_folder, const std::string& new_folder) {
  AppState& state = app_state();
  const std::lock_guard<std::mutex> lock(state.config_mutex);
  if (!old_folder.empty() && state.install_approved_folder == old_folder) {
    state.install_approved_folder = new_folder;
  }
}

}  // namespace quor::app
