// The launcher's own update: decide, download, check, stage, and start the swap process.
#include <string>

#include "common/text.h"
#include "patch/release/release_steps.h"
#include "quor/build_config.h"
#include "patch/release/service_settings.h"
#include "patch/sha256.h"
#include "platform/edition.h"
#include "platform/platform.h"

namespace quor::patch {
namespace {

constexpr const char* kLauncherVersion = build::kLauncherVersion;

// Launcher members of the release for this edition: the other edition's members describe an
// executable for another system and are never installed here.
struct LauncherRelease {
  std::string version;
  std::string url;
  std::string sha256;
};

LauncherRelease launcher_release_members(const Json& release) {
  const std::string suffix = platform::launcher_edition().release_member_suffix;
  return {release.value("launcher_version" + suffix, std::string(kLauncherVersion)),
          release.value("launcher_url" + suffix, std::string()),
          release.value("launcher_sha256" + suffix, std::string())};
}

bool self_update_due(const LauncherRelease& offer, const std::string& launcher_path) {
  if (compare_versions(kLauncherVersion, offer.version) != -1) return false;
  if (offer.url.empty() || offer.sha256.size() != 64) return false;
  bool hashed = false;
  const std::string running = sha256_file_hex(launcher_path, &hashed);
  // A running file that already carries the announced content is never replaced.
  return !(hashed && running == offer.sha256);
}

// Why this launcher cannot put the offered one in place of itself, as the player is told; empty
// when it can. Asked before anything is downloaded: a swap that cannot replace the file would
// close the window for nothing, and again at every start. A package's file is its package
// manager's to replace, even for a user who may write it (root).
std::string replace_blocked_notice(const LauncherRelease& offer, const std::string& launcher_path) {
  const platform::LauncherEdition& edition = platform::launcher_edition();
  const std::string available = std::string(edition.program_name) + " " + offer.version +
                                " is available";
  const std::string package = platform::package_owning_file(launcher_path);
  if (!package.empty()) {
    return available + ", but this launcher belongs to the package " + package +
           " and does not update itself. " + edition.packaged_launcher_advice;
  }
  if (!platform::can_replace_file(launcher_path)) {
    return available + ", but this launcher cannot update itself: this user may not replace " +
           launcher_path + ". " + edition.locked_launcher_advice;
  }
  return {};
}

// The largest download of the release stage: a player who stops the run does not wait for it to
// end, and a cancelled download abandons the update like any other failure here.
bool download_launcher(RunState& run, const LauncherRelease& offer, std::string& bytes) {
  const std::atomic<bool>* cancel = run.params.cancel;
  TransferResult got = transfer_get_with_retry(run.session, offer.url, 20000, 2, {}, cancel);
  const std::string& host = service_settings().primary_service_host;
  if (!got.ok && !cancel_requested(run) && !host.empty() &&
      offer.url.find(host) != std::string::npos) {
    got = transfer_get_from_mirrors(run.session, run.mirrors,
                                    platform::launcher_edition().mirror_path, 20000, {}, cancel);
  }
  if (!got.ok) return false;
  bytes = std::move(got.body);
  return true;
}

// The swap process copies whatever the staged file holds over the running launcher, so it is
// only started once the staged file holds exactly the checked bytes, synced to disk.
bool stage_launcher(const std::string& bytes, std::string& staged_path) {
  staged_path = platform::data_dir() + "/" + platform::launcher_edition().staged_file_name;
  return platform::write_file_atomically(staged_path, bytes) &&
         platform::make_executable(staged_path);
}

bool start_swap_process(const std::string& staged_path, const std::string& launcher_path) {
  const std::vector<std::string> argv = {staged_path, "--apply-update",
                                         std::to_string(platform::current_process_id()),
                                         staged_path, launcher_path};
  return platform::spawn_detached(argv, "");
}

}  // namespace

bool try_self_update(RunState& run) {
  if (!run.params.allow_self_update || run.params.launcher_path.empty()) return false;
  const LauncherRelease offer = launcher_release_members(run.release);
  if (!self_update_due(offer, run.params.launcher_path)) return false;
  const std::string blocked = replace_blocked_notice(offer, run.params.launcher_path);
  if (!blocked.empty()) {
    // The run goes on as if no launcher were offered; the caller tells the player.
    run.result.launcher_notice_version = offer.version;
    run.result.launcher_notice = blocked;
    return false;
  }

  run.event.phase = "self_updating";
  run.event.current_file = std::string(platform::launcher_edition().program_name) + " v" +
                           offer.version;
  emit(run);

  // Every failure from here on abandons the update silently; the run goes on verifying.
  std::string bytes;
  if (!download_launcher(run, offer, bytes)) return false;
  if (sha256_hex(bytes.data(), bytes.size()) != offer.sha256) return false;
  std::string staged_path;
  if (!stage_launcher(bytes, staged_path)) return false;
  if (!start_swap_process(staged_path, run.params.launcher_path)) return false;

  run.result.ok = true;
  run.result.self_update_started = true;
  return true;
}

}  // namespace quor::patch
