// One synchronisation run: release -> file list and verification -> repair.
#include "patch/client_lock.h"
#include "patch/run_state.h"
#include "patch/stages.h"

namespace quor::patch {

SyncResult sync_client(const std::string& client_dir, const std::string& launcher_path,
                       const std::string& base_url, bool full_check, bool allow_self_update,
                       const TelemetryCallback& on_telemetry,
                       const ChangelogCallback& on_changelog, const std::atomic<bool>* cancel) {
  return sync_client(client_dir, launcher_path, base_url, full_check, allow_self_update,
                     on_telemetry, on_changelog, cancel, SyncOptions{});
}

SyncResult sync_client(const std::string& client_dir, const std::string& launcher_path,
                       const std::string& base_url, bool full_check, bool allow_self_update,
                       const TelemetryCallback& on_telemetry,
                       const ChangelogCallback& on_changelog, const std::atomic<bool>* cancel,
                       const SyncOptions& options) {
  RunState run;
  run.params = {client_dir,        launcher_path, base_url,      full_check,
                allow_self_update, &on_telemetry, &on_changelog, cancel,
                options};
  run.event.phase = "checking";
  emit(run);
  ClientFolderLock folder_lock;
  if (!lock_client_folder(run, folder_lock)) return run.result;
  // What a run that ended early left in the staging folder stays until the repair knows which of
  // it is still wanted (staging_resume.cpp), or the folder turns out to need nothing.

  // The player's limit and the cancel flag go with the session to every download of the run.
  run.session = open_transfer_session({options.download_limit_kib, cancel});
  SessionCloser closer{run.session};

  if (!run_release_stage(run)) return run.result;
  VerifyOutcome verified;
  if (!run_verify_stage(run, verified)) return run.result;
  run_repair_stage(run, verified);
  return run.result;
}

}  // namespace quor::patch
