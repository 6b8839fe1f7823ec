// Third stage of a sync run: rebuild every dirty file from its delta, or from reused and downloaded
// chunks.
#include <algorithm>

#include "patch/install_state.h"
#include "patch/repair/repair_steps.h"
#include "patch/stages.h"
#include "patch/repair/staging_files.h"
#include "patch/worker_group.h"

namespace quor::patch {
namespace {

void finish_repaired(RunState& run, VerifyOutcome& verified, std::uint64_t downloaded,
                     std::uint64_t saved_bytes) {
  save_renewed_stamps(run.params.client_dir, run.params.full_check, verified.renewed);
  write_installed_version(run.params.client_dir, run.result.game_version);
  keep_taken_lists(run.lists);
  retire_unlisted_files(run, verified);
  run.result.ok = true;
  run.result.dl_bytes = downloaded;
  run.result.bytes_saved = saved_bytes;
  run.result.elapsed_ms = elapsed_ms(run);
  run.event.phase = "ready";
  run.event.current_file.clear();
  emit(run);
}

// A few threads sync the staging files as they complete, from the first write to the end of the
// apply; on every way out of the stage they are stopped and joined.
constexpr int kSyncThreads = 8;

struct StagingSyncers {
  explicit StagingSyncers(StagingFiles& staging) : staging(staging) {
    group.start(kSyncThreads, [&staging] { staging_sync_worker(staging); },
                staging.stop_syncing);
  }
  ~StagingSyncers() {
    stop_staging_sync(staging);
    group.join();
  }
  StagingFiles& staging;
  WorkerGroup group;
};

}  // namespace

namespace {

void repair(RunState& run, VerifyOutcome& verified) {
  RepairPlan plan;
  if (!plan_repair(run, verified, plan)) return;
  // Before the syncers start: they may create a file at once.
  RepairFolders folders;
  KeptStaging kept;
  if (!open_staging_folder(run, plan, folders, kept)) return;

  StagingFiles staging;
  prepare_staging(staging, plan, folders.staging);
  const StagingSyncers syncers(staging);
  std::vector<std::uint8_t> obtained(plan.chunks.size(), 0);
  std::uint64_t saved_bytes = verified.saved_bytes;
  take_kept_chunks(run, plan, kept, staging, obtained, saved_bytes);
  if (!check_disk_space(run, plan, staging)) return;
  std::uint64_t downloaded = 0;
  const bool patched =
      patch_from_deltas(run, plan, verified, staging, obtained, saved_bytes, downloaded);
  run.result.dl_bytes = downloaded;
  if (!patched) return;
  // Old bytes are read only for chunks still missing: deltas may have left none.
  if (std::find(obtained.begin(), obtained.end(), 0) != obtained.end()) {
    reuse_old_chunks(run, verified.client, plan, &staging, obtained, saved_bytes);
    reuse_intact_chunks(run, plan, verified, &staging, obtained, saved_bytes);
  }

  const bool fetched =
      fetch_missing_chunks(run, plan, staging, obtained, verified, saved_bytes, downloaded);
  run.result.dl_bytes = downloaded;
  if (!fetched) return;

  retire_files_in_the_way(run, verified);
  if (!apply_files(run, plan, staging, folders.client, verified.renewed)) return;
  folders.staging.close();
  folders.client.remove(kStagingFolderName);
  finish_repaired(run, verified, downloaded, saved_bytes);
}

}  // namespace

void run_repair_stage(RunState& run, VerifyOutcome& verified) {
  // The files this run hashed and found intact, before the apply adds those it replaces.
  const StampTable found_intact = verified.renewed;
  repair(run, verified);
  // A repair that ends early (cut off from the network, paused, out of disk space) still knows
  // what it hashed: their stamps spare the next run, a retry after a cut above all, hashing those
  // files again. The files it replaced are left to the next run's check.
  if (!run.result.ok && !found_intact.empty()) {
    save_renewed_stamps(run.params.client_dir, run.params.full_check, found_intact);
  }
}

}  // namespace quor::patch
