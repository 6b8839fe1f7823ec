// Before the first byte is downloaded: a repair that cannot fit on the disk ends at once with a
// message that says so, instead of downloading until the disk is full. Space that runs out later
// (another program filling the disk meanwhile) still ends the run when a write fails.
#include <string>

#include "patch/disk_space.h"
#include "patch/repair/repair_steps.h"
#include "patch/repair/staging_files.h"
#include "platform/platform.h"

namespace quor::patch {
namespace {

// What the staging files will still take: the files are made whole before the first of them
// replaces its target, so none of the old files' space comes back before then.
std::uint64_t bytes_to_write(const RepairPlan& plan, StagingFiles* staging) {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < plan.files.size(); ++i) {
    const std::uint64_t staged = staging == nullptr ? 0 : staged_bytes(*staging, i);
    total += in_whole_blocks(plan.files[i].size - staged);
  }
  return total;
}

}  // namespace

std::uint64_t disk_space_for(const RepairPlan& plan) { return bytes_to_write(plan, nullptr); }

bool check_disk_space(RunState& run, const RepairPlan& plan, StagingFiles& staging) {
  std::uint64_t free = 0;
  // A file system that cannot tell is not refused: a full disk still ends the run when it comes.
  if (!platform::free_disk_space(run.params.client_dir, free)) return true;
  const std::uint64_t needed = bytes_to_write(plan, &staging);
  if (needed <= free) return true;
  fail(run, "Not enough disk space in " + run.params.client_dir + ": " +
                needed_and_free(needed, free));
  return false;
}

}  // namespace quor::patch
