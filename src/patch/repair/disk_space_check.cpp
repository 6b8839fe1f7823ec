// Before the first byte is downloaded: a repair that cannot fit on the disk ends at once with a
// message that says so, instead of downloading until the disk is full. Space that runs out later
// (another program filling the disk meanwhile) still ends the run when a write fails.
#include <cstdio>
#include <string>

#include "patch/repair/repair_steps.h"
#include "patch/repair/staging_files.h"
#include "platform/platform.h"

namespace quor::patch {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kGiB = 1024 * kMiB;
// File systems hand out space in blocks; a file's last block is taken whole.
constexpr std::uint64_t kBlock = 4096;

std::string in_unit(std::uint64_t bytes, int decimals) {
  const bool gib = bytes >= kGiB;
  char text[64];
  std::snprintf(text, sizeof text, "%.*f %s", decimals,
                static_cast<double>(bytes) / static_cast<double>(gib ? kGiB : kMiB),
                gib ? "GiB" : "MiB");
  return text;
}

// "4.8 GiB needed, 1.2 GiB free": more decimals only where one would not show that the two
// differ.
std::string needed_and_free(std::uint64_t needed, std::uint64_t free) {
  for (int decimals = 1; decimals <= 3; ++decimals) {
    const std::string a = in_unit(needed, decimals);
    const std::string b = in_unit(free, decimals);
    if (a != b) return a + " needed, " + b + " free";
  }
  return std::to_string(needed) + " bytes needed, " + std::to_string(free) + " bytes free";
}

// What the staging files will still take: the files are made whole before the first of them
// replaces its target, so none of the old files' space comes back before then.
std::uint64_t bytes_to_write(const RepairPlan& plan, StagingFiles& staging) {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < plan.files.size(); ++i) {
    const std::uint64_t left = plan.files[i].size - staged_bytes(staging, i);
    total += (left + kBlock - 1) / kBlock * kBlock;
  }
  return total;
}

}  // namespace

bool check_disk_space(RunState& run, const RepairPlan& plan, StagingFiles& staging) {
  std::uint64_t free = 0;
  // A file system that cannot tell is not refused: a full disk still ends the run when it comes.
  if (!platform::free_disk_space(run.params.client_dir, free)) return true;
  const std::uint64_t needed = bytes_to_write(plan, staging);
  if (needed <= free) return true;
  fail(run, "Not enough disk space in " + run.params.client_dir + ": " +
                needed_and_free(needed, free));
  return false;
}

}  // namespace quor::patch
