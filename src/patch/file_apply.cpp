#include <set>

#include "common/text.h"
#include "patch/install_state.h"
#include "patch/repair_steps.h"
#include "patch/staging_files.h"
#include "platform/platform.h"

namespace quor::patch {
namespace {

// Why the staging file of plan file `i` may not replace its target; empty when it may. Only bytes
// whose digest equals the listed one ever reach the client folder.
std::string check_staged(StagingFiles& staging, std::size_t i, SyncState synced) {
  const FilePlan& file = staging.plan->files[i];
  StagingFile& state = staging.files[i];
  std::lock_guard<std::mutex> guard(state.lock);
  if (!state.failure.empty()) return state.failure;
  for (std::size_t slot = 0; slot < file.chunks.size(); ++slot) {
    if (!state.written[slot]) return "Missing assembled chunk: " + file.chunks[slot].sha256;
  }
  if (synced != SyncState::synced) return "Disk write failed for staging file: " + file.path;
  if (state.digest.empty() || state.digest != file.sha256) {
    platform::delete_file(file.staging_path);
    return "Final file SHA-256 check failed: " + file.path;
  }
  return {};
}

std::string replace_target(const FilePlan& file) {
  make_parent_dirs(file.final_path);
  std::uint32_t code = 0;
  if (!platform::rename_file(file.staging_path, file.final_path, &code)) {
    return "Atomic replace failed (" + file.path + ", winerr=" + std::to_string(code) + ")";
  }
  return {};
}

void begin_apply(RunState& run, const RepairPlan& plan) {
  run.event.phase = "applying";
  run.event.chunks_done = run.event.chunks_total;
  run.event.bytes_downloaded = run.result.dl_bytes;
  run.event.active_streams = 0;
  run.event.files_applied = 0;
  run.event.files_to_apply = plan.files.size();
  run.event.bytes_applied = 0;
  run.event.bytes_to_apply = 0;
  for (const FilePlan& file : plan.files) run.event.bytes_to_apply += file.size;
  emit(run);
}

// Replaces the files in plan order as their syncs come in; stops at the first failure.
std::string replace_in_order(RunState& run, const RepairPlan& plan, StagingFiles& staging,
                             StampTable& renewed, std::set<std::string>& folders) {
  for (std::size_t i = 0; i < plan.files.size(); ++i) {
    const FilePlan& file = plan.files[i];
    run.event.current_file = file.path;
    emit(run);
    std::string failure = check_staged(staging, i, wait_for_sync(staging, i));
    if (failure.empty()) failure = replace_target(file);
    if (!failure.empty()) return failure;
    folders.insert(parent_folder(file.final_path));
    platform::FileInfo info;
    if (platform::file_info(file.final_path, info)) {
      renewed[file.path] = FileStamp{file.size, info.mtime, file.sha256};
    }
    ++run.result.files_updated;
    ++run.event.files_applied;
    run.event.bytes_applied += file.size;
  }
  return {};
}

}  // namespace

bool apply_files(RunState& run, const RepairPlan& plan, StagingFiles& staging,
                 StampTable& renewed) {
  begin_apply(run, plan);
  end_staging_writes(staging);
  std::set<std::string> folders;
  const std::string failure = replace_in_order(run, plan, staging, renewed, folders);
  // The renames are made durable once per folder, before the stamps and the marker say so.
  for (const std::string& folder : folders) platform::sync_folder(folder);
  if (!failure.empty()) {
    fail(run, failure);
    return false;
  }
  return true;
}

}  // namespace quor::patch
