// A check that changes nothing: the release, the file list and the verification of a run, then
// what a repair would download, found the way a repair finds it (the manifest's chunks, less what
// the bytes already here hold) without staging anything. Nothing is written in the client folder
// and no lock is taken there, so it may run beside the game.
#include <algorithm>

#include "patch/repair/repair_steps.h"
#include "patch/run_state.h"
#include "patch/stages.h"
#include "patch/verify/verify_workers.h"

namespace quor::patch {
namespace {

const char* damage_name(std::uint8_t damage) {
  switch (static_cast<Damage>(damage)) {
    case Damage::missing:
      return "missing";
    case Damage::size:
      return "size";
    default:
      return "content";
  }
}

// The chunks a repair of the damaged files would still have to download.
bool count_download(RunState& run, VerifyOutcome& verified, CheckReport& report) {
  RepairPlan plan;
  if (!plan_repair(run, verified, plan)) return false;
  std::vector<std::uint8_t> obtained(plan.chunks.size(), 0);
  std::uint64_t saved_bytes = 0;
  reuse_old_chunks(run, verified.client, plan, nullptr, obtained, saved_bytes);
  reuse_intact_chunks(run, plan, verified, nullptr, obtained, saved_bytes);
  for (std::size_t i = 0; i < plan.chunks.size(); ++i) {
    if (obtained[i]) continue;
    ++report.download_chunks;
    report.download_bytes += plan.chunks[i].ref.zst_size;
  }
  return true;
}

}  // namespace

CheckReport check_client(const std::string& client_dir, const std::string& base_url,
                         bool full_check, const SyncOptions& options) {
  const TelemetryCallback no_telemetry;
  const ChangelogCallback no_changelog;
  RunState run;
  run.params = {client_dir, "", base_url, full_check, false, &no_telemetry, &no_changelog,
                nullptr,    options};
  run.params.check_only = true;
  run.session = open_transfer_session({options.download_limit_kib, nullptr});
  SessionCloser closer{run.session};

  CheckReport report;
  VerifyOutcome verified;
  if (run_release_stage(run) && verify_listed_files(run, verified)) {
    for (std::size_t i = 0; i < verified.entries.size(); ++i) {
      const std::uint8_t damage = verified.dirty[i];
      if (is_unread(damage)) {
        report.unreadable.push_back(
            {verified.entries[i].path, "unreadable", unread_reason(damage)});
      } else if (damage != 0) {
        report.damaged.push_back({verified.entries[i].path, damage_name(damage), ""});
      }
    }
    report.ok = verified.dirty_count == 0 || count_download(run, verified, report);
  }
  report.error = run.result.error;
  report.game_version = run.result.game_version;
  report.files_verified = run.result.files_verified;
  report.elapsed_ms = elapsed_ms(run);
  return report;
}

}  // namespace quor::patch
