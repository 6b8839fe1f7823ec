// Second stage of a sync run: which listed files are intact, and which need repair.
#include <chrono>
#include <thread>

#include "patch/install_state.h"
#include "patch/stages.h"
#include "patch/verify/verify_workers.h"
#include "patch/worker_group.h"

namespace quor::patch {
namespace {

using Clock = std::chrono::steady_clock;

bool obtain_file_list(RunState& run, VerifyOutcome& out) {
  run.event.phase = "checking";
  run.event.current_file = "Checking file index...";
  emit(run);
  std::string error;
  if (!load_file_list(run.session, run.mirrors, run.release, run.params.client_dir, out.entries,
                      out.raw_total, out.manifest, out.manifest_loaded, error, &run.lists)) {
    fail(run, error);
    return false;
  }
  // Records where the list came from, since load_file_list sets manifest_loaded only when the
  // entries were taken from the manifest.
  out.list_from_manifest = out.manifest_loaded;
  return true;
}

// Each counter is loaded on its own while the workers run, so one event may mix slightly different
// moments. Only the file name, a plain string, needs its lock.
void emit_progress(RunState& run, VerifyShared& shared, double mbps) {
  run.event.phase = "verifying";
  run.event.files_done = shared.files_done.load();
  run.event.files_total = shared.entries->size();
  run.event.active_streams = shared.active_workers.load();
  run.event.mbps = mbps;
  {
    std::lock_guard<std::mutex> guard(shared.current_file_lock);
    run.event.current_file = shared.current_file;
  }
  emit(run);
}

// Runs on the run's thread while the workers hash: the only place that emits progress.
void monitor_workers(RunState& run, VerifyShared& shared) {
  const std::uint64_t total = shared.entries->size();
  auto last_emit = Clock::now();
  std::uint64_t last_bytes = 0;
  // A failed worker stops the others, so the files are then never all done.
  const auto finished = [&] {
    // Zero active workers is not enough: the count is also zero before the first thread has
    // entered verify_worker. An empty list starts no worker and passes at once, as 0 >= 0.
    return shared.active_workers.load() <= 0 &&
           (shared.files_done.load() >= total || shared.stop.load());
  };
  for (;;) {
    if (finished()) return;
    if (cancel_requested(run)) return;
    shared.all_done.sleep_unless(std::chrono::milliseconds(60), finished);
    const auto now = Clock::now();
    const double seconds = std::chrono::duration<double>(now - last_emit).count();
    // With 60 ms sleeps the first wake is usually too early and the second, near 120 ms, emits. A
    // skipped wake leaves last_emit and last_bytes alone, so the rate spans the whole interval.
    if (seconds < 0.08) continue;
    const std::uint64_t bytes = shared.bytes_hashed.load();
    // Mebibytes per second: 12582912 bytes in 0.12 s give 100. Workers add a file's full size
    // before reading it, so a large file shows as a jump.
    emit_progress(run, shared, static_cast<double>(bytes - last_bytes) / 1048576.0 / seconds);
    last_emit = now;
    last_bytes = bytes;
  }
}

// Stamps for every file hashed and found equal in this run; counts intact and dirty files.
void record_outcomes(RunState& run, VerifyShared& shared, VerifyOutcome& out) {
  out.dirty.assign(shared.dirty.get(), shared.dirty.get() + out.entries.size());
  // Needs no found_lock, because the workers have been joined by now. Indexes become paths here.
  for (const auto& [index, found] : shared.found) out.found[out.entries[index].path] = found;
  for (std::size_t i = 0; i < out.entries.size(); ++i) {
    const FileEntry& entry = out.entries[i];
    // Files accepted on a stamp or by version were not hashed and get no entry, so an empty
    // `renewed` means there is nothing new to save.
    if (shared.hashed_ok[i]) {
      out.renewed[entry.path] = FileStamp{entry.size, shared.hashed_mtime[i], entry.sha256};
    }
    if (needs_repair(out.dirty[i])) {
      ++out.dirty_count;
    } else if (is_unread(out.dirty[i])) {
      ++out.unread_count;
    } else {
      ++run.result.files_verified;
    }
  }
}

// Names only the first unreadable file in list order. The caller must have seen a nonzero
// unread_count, or this returns without reporting a failure.
void fail_on_unread_file(RunState& run, const VerifyOutcome& out) {
  for (std::size_t i = 0; i < out.entries.size(); ++i) {
    if (!is_unread(out.dirty[i])) continue;
    fail(run, std::string("Cannot read a game file (") + unread_reason(out.dirty[i]) +
                  "): " + out.entries[i].path);
    return;
  }
}

void finish_up_to_date(RunState& run, VerifyOutcome& out, bool index_changed) {
  // Whatever an interrupted run staged is of no use to a folder that needs nothing.
  remove_staging_folder(run.params.client_dir);
  if (index_changed) save_renewed_stamps(run.params.client_dir, run.params.full_check, out.renewed);
  // The fast path of a later run accepts files of the right size on this version's word, so it is
  // written only once nothing is left to repair or unread.
  write_installed_version(run.params.client_dir, run.result.game_version);
  keep_taken_lists(run.lists);
  retire_unlisted_files(run, out);
  run.result.ok = true;
  run.result.up_to_date = true;
  run.result.elapsed_ms = elapsed_ms(run);
  run.result.bytes_saved = out.saved_bytes;
  run.event.phase = "ready";
  run.event.files_done = run.event.files_total = out.entries.size();
  run.event.bytes_raw_total = out.raw_total;
  run.event.bytes_saved_delta = out.saved_bytes;
  run.event.current_file.clear();
  emit(run);
}

}  // namespace

// True means the check ran to its end, not that the files are intact: the counts in `out` tell
// that.
bool verify_listed_files(RunState& run, VerifyOutcome& out) {
  if (!obtain_file_list(run, out)) return false;

  // A full check trusts no stamp, so it does not even read them.
  StampTable stamps;
  if (!run.params.full_check) stamps = read_folder_stamps(run.params.client_dir);

  // A folder that is not there (a first install) holds no file: every one is then missing.
  out.client.open(run.params.client_dir);
  // The workers hold pointers into this, `stamps` and `out`, so these must outlive the group below
  // and the entries must not change meanwhile.
  VerifyShared shared;
  shared.entries = &out.entries;
  shared.client = &out.client;
  shared.stamps = &stamps;
  shared.installed_version =
      read_installed_version(run.params.client_dir, &shared.installed_version_known);
  shared.game_version = run.result.game_version;
  shared.full_check = run.params.full_check;
  shared.cancel = run.params.cancel;
  prepare_verify_shared(shared, out.entries.size());

  run.event.phase = "verifying";
  run.event.files_done = 0;
  run.event.files_total = out.entries.size();
  run.event.current_file = "Checking game files...";
  emit(run);

  {
    // The monitor may return on a cancel with workers still running. Leaving this scope joins
    // them, which makes the plain per-entry arrays readable below.
    WorkerGroup workers;
    workers.start(verify_worker_count(out.entries.size(), std::thread::hardware_concurrency()),
                  [&shared] { verify_worker(shared); }, shared.stop);
    monitor_workers(run, shared);
  }

  // Must come before record_outcomes: flags start at 0, which reads as intact, so entries no
  // worker reached would count as verified.
  if (cancel_requested(run)) {
    run.result.error = "Cancelled";
    return false;
  }
  if (shared.stop.load()) {
    fail(run, shared.error);
    return false;
  }
  run.event.phase = "verifying";
  run.event.files_done = run.event.files_total = out.entries.size();
  run.event.active_streams = 0;
  emit(run);

  record_outcomes(run, shared, out);
  // Sums the listed sizes of intact entries, including a player's file that merely exists,
  // whatever its real size.
  out.saved_bytes = shared.bytes_intact.load();
  return true;
}

// True only when there is something to repair. False covers both failure and an up-to-date folder,
// which run.result.ok tells apart.
bool run_verify_stage(RunState& run, VerifyOutcome& out) {
  if (!verify_listed_files(run, out)) return false;
  // Tested before dirty_count, so with three damaged files and one unreadable the run fails and
  // repairs none.
  if (out.unread_count != 0) {
    fail_on_unread_file(run, out);
    return false;
  }
  if (out.dirty_count != 0) return true;
  finish_up_to_date(run, out, !out.renewed.empty());
  return false;
}

}  // namespace quor::patch
