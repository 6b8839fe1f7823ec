#pragma once
// Public interface of the patch engine. One call, sync_client, brings a game client folder to the
// state the realm's patch service publishes: it checks the signed release, hands over to a newer
// launcher when one is published, verifies every listed file and repairs what is damaged.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quor::patch {

// What one run achieved. Fields a run does not reach keep their initial values.
struct SyncResult {
  bool ok = false;                   // verified (and repaired), or a self-update was handed over
  bool self_update_started = false;  // the caller must now exit: the swap process waits for it
  bool up_to_date = false;           // nothing needed repair
  std::string game_version;          // the accepted release's game_version
  std::string error;                 // the failure that ended the run; empty on success
  nlohmann::json release;            // the accepted release descriptor, or null
  nlohmann::json changelog;          // the accepted changelog, or null
  std::uint64_t dl_bytes = 0;        // compressed chunk bytes received, retries included
  std::uint64_t bytes_saved = 0;     // intact file sizes + raw sizes of reused chunks
  std::uint64_t files_verified = 0;
  std::uint64_t files_updated = 0;
  std::uint64_t files_removed = 0;   // installed by an earlier release, no longer listed
  double elapsed_ms = 0;             // successful runs only
  // A newer launcher the release offers that this run left alone because this launcher cannot
  // replace itself (this user may not replace its file, or a package manager keeps it): its
  // version, and what the player is told: that it is available, why this copy does not update
  // itself and how to get it. Both empty when no such launcher was offered.
  std::string launcher_notice_version;
  std::string launcher_notice;
};

// The run's one progress record; each emission passes the same record after updating it.
// Field names are also the keys of the page's telemetry event (but for the apply's progress).
struct TelemetryEvent {
  std::string phase = "idle";  // checking, self_updating, verifying, downloading, applying,
                               // ready, error
  double mbps = 0;
  std::int32_t active_streams = 0;
  std::uint64_t files_done = 0;
  std::uint64_t files_total = 0;
  std::uint64_t chunks_done = 0;
  std::uint64_t chunks_total = 0;
  std::uint64_t bytes_downloaded = 0;
  std::uint64_t bytes_download_total = 0;
  std::uint64_t bytes_raw_total = 0;
  std::uint64_t bytes_saved_delta = 0;
  // Resume: compressed bytes of the chunks an interrupted earlier run had received, found whole
  // in its staging files and kept. Counted neither in bytes_downloaded nor in
  // bytes_download_total, so that the two together with it give the download as a whole.
  std::uint64_t bytes_resumed = 0;
  std::string current_file;
  std::string game_version;
  std::string error;
  // How far the apply is, for a console's progress line; the page's event leaves them out. Set by
  // every "applying" event: files and bytes (listed sizes) replaced so far, and in all.
  std::uint64_t files_applied = 0;
  std::uint64_t files_to_apply = 0;
  std::uint64_t bytes_applied = 0;
  std::uint64_t bytes_to_apply = 0;
};

using TelemetryCallback = std::function<void(const TelemetryEvent&)>;

// Choices of the player that shape a run.
struct SyncOptions {
  // Download rate for the whole run, every download of it together (documents, chunks, a new
  // launcher), in KiB per second; 0 means no limit.
  std::uint64_t download_limit_kib = 0;
  // The release channel the run follows: "live" (or empty) for the realm's release.json, else
  // the name of a channel whose release is channels/<name>/release.json. A text that is no
  // channel's name (1 to 32 of a-z, 0-9, "-") is taken as live.
  std::string channel;
};
using ChangelogCallback =
    std::function<void(const nlohmann::json& changelog, const std::string& urgent_notice)>;

// One synchronisation run on the calling thread (it starts and joins its own workers). Callbacks
// run synchronously on the calling thread. `cancel` may be null; the run only reads it.
// A member of the wrong JSON type in a signed document or in the stamp cache leaves this call as
// a nlohmann::json exception; callers catch it at their edge.
SyncResult sync_client(const std::string& client_dir, const std::string& launcher_path,
                       const std::string& base_url, bool full_check, bool allow_self_update,
                       const TelemetryCallback& on_telemetry,
                       const ChangelogCallback& on_changelog, const std::atomic<bool>* cancel);
// The same run with the player's options.
SyncResult sync_client(const std::string& client_dir, const std::string& launcher_path,
                       const std::string& base_url, bool full_check, bool allow_self_update,
                       const TelemetryCallback& on_telemetry,
                       const ChangelogCallback& on_changelog, const std::atomic<bool>* cancel,
                       const SyncOptions& options);

// A listed file that a check found not as the release lists it: "missing" (or not a plain
// file, or reached through a link), "size" (another size) or "content" (the right size, other
// bytes); or one it could not read, "unreadable", with the reason ("in use by another program",
// "access denied", "read error").
struct DamagedFile {
  std::string path;
  std::string kind;
  std::string reason;  // "unreadable" only
};

// What a check that changes nothing found.
struct CheckReport {
  bool ok = false;     // the check ran to its end
  std::string error;   // why it did not; empty otherwise
  std::string game_version;
  std::vector<DamagedFile> damaged;  // in the order the release lists them
  // Listed files that could not be read, in that order: neither intact nor damaged, and nothing
  // of theirs is counted in the download.
  std::vector<DamagedFile> unreadable;
  std::uint64_t files_verified = 0;  // found intact
  // What a repair would download now: the chunks of the damaged files that no file already
  // here holds, and their compressed bytes.
  std::uint64_t download_chunks = 0;
  std::uint64_t download_bytes = 0;
  // The disk space the repaired files would take there (each rounded up to whole blocks), which a
  // repair asks of the disk before its first download.
  std::uint64_t space_needed = 0;
  double elapsed_ms = 0;
};

// Checks `client_dir` against the release the service at `base_url` serves, by the rules of a
// run (every present file hashed with `full_check`), and changes nothing in the client folder:
// no lock file, no staging, no version marker, no stamps; the release is checked as a run checks
// it (and its serial recorded in the data folder). Runs on the calling thread; same exceptions
// as sync_client.
CheckReport check_client(const std::string& client_dir, const std::string& base_url,
                         bool full_check, const SyncOptions& options = SyncOptions{});
// The same check, stopped when `cancel` (may be null) reads true: `error` is then "Cancelled".
CheckReport check_client(const std::string& client_dir, const std::string& base_url,
                         bool full_check, const SyncOptions& options,
                         const std::atomic<bool>* cancel);

// Finishes a launcher self-update in the process started from the staged file: waits for `pid`
// (0: no wait), installs `staged_path` over `target_path` and, when `relaunch`, starts it again.
// Returns the process exit code: 0 when the target was replaced, 1 when it could not be.
int apply_update(std::int32_t pid, const std::string& staged_path, const std::string& target_path,
                 bool relaunch);

// End-to-end acceptance test of the engine against a patch service: installs into `work_dir`,
// checks that a second run takes the fast path, probes the path-safety rule. Prints its
// transcript and returns the exit code 0, 1, 2 or 3. `on_telemetry` (may be empty) sees the
// progress of both runs, for a console that shows it.
int run_self_test(const std::string& base_url, const std::string& work_dir,
                  const TelemetryCallback& on_telemetry = {});

}  // namespace quor::patch
