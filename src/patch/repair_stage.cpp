// Third stage of a sync run: rebuild every dirty file from reused and downloaded chunks.
#include "common/text.h"
#include "patch/install_state.h"
#include "patch/repair_steps.h"
#include "platform/platform.h"

namespace quor::patch {
namespace {

void finish_repaired(RunState& run, const VerifyOutcome& verified, const ChunkStore& store,
                     std::uint64_t downloaded, std::uint64_t saved_bytes) {
  delete_spill_files(store);
  save_renewed_stamps(run.params.client_dir, run.params.full_check, verified.renewed);
  write_installed_version(run.params.client_dir, run.result.game_version);
  run.result.ok = true;
  run.result.dl_bytes = downloaded;
  run.result.bytes_saved = saved_bytes;
  run.result.elapsed_ms = elapsed_ms(run);
  run.event.phase = "ready";
  run.event.current_file.clear();
  emit(run);
}

// The staging folder is ours: a link planted in its place would send staging files elsewhere.
void remove_planted_staging_link(const std::string& client_dir) {
  const std::string staging = join_client_path(client_dir, kStagingFolderName);
  if (platform::is_symbolic_link(staging)) platform::delete_file(staging);
}

}  // namespace

void run_repair_stage(RunState& run, VerifyOutcome& verified) {
  RepairPlan plan;
  if (!plan_repair(run, verified, plan)) return;
  remove_planted_staging_link(run.params.client_dir);

  ChunkStore store;
  store.chunks_folder = join_client_path(run.params.client_dir, kChunkFolderName);
  std::uint64_t saved_bytes = verified.saved_bytes;
  reuse_old_chunks(run, plan, store, saved_bytes);

  std::uint64_t downloaded = 0;
  const bool fetched =
      fetch_missing_chunks(run, plan, store, verified, saved_bytes, downloaded);
  run.result.dl_bytes = downloaded;
  if (!fetched) return;

  if (!apply_files(run, plan, store, verified.renewed)) return;
  finish_repaired(run, verified, store, downloaded, saved_bytes);
}

}  // namespace quor::patch
