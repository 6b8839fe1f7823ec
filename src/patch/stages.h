#pragma once
// The stages of a sync run, in the order sync_client calls them. Each returns true when the run
// goes on to the next stage and false when the run has ended (run.result is then final).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "patch/verify/file_list.h"
#include "patch/install_state.h"
#include "patch/installed_files.h"
#include "patch/run_state.h"
#include "platform/platform.h"

namespace quor::patch {

// Mirrors, probe, signed release, self-update hand-over, changelog.
bool run_release_stage(RunState& run);

// The record of the files installed in the client folder (installed_files.h), as the run found
// it: the files it names that the run's list does not. `readable` is false when there is none or
// it cannot be used.
struct InstalledRecord {
  bool readable = false;
  std::vector<InstalledFile> unlisted;
  RecordedSizes listed_sizes;  // the size recorded for each file the list still names
};

// What verification hands to the repair.
struct VerifyOutcome {
  // The client folder as the check found it, held open from then on: every file of it that the
  // run reads is reached from this handle, never through a link.
  platform::HeldFolder client;
  std::vector<FileEntry> entries;
  std::vector<std::uint8_t> dirty;  // one flag per entry: a Damage (verify_workers.h), 0 intact
  std::uint64_t dirty_count = 0;    // entries a repair replaces (needs_repair)
  std::uint64_t unread_count = 0;   // entries that could not be read (is_unread)
  StampTable renewed;               // stamps made by this run, saved when the run ends well
  // What the check knows of the bytes of files that need repair, by path: their size, time and
  // digest, hashed in this run or vouched for by a stamp of their present size and time. Only
  // for files whose bytes it knows; a repair takes a delta from exactly such bytes.
  StampTable found;
  Json manifest;                    // set when the list came from the manifest
  bool manifest_loaded = false;
  bool list_from_manifest = false;  // not the index: the list's document is the manifest
  std::uint64_t raw_total = 0;
  std::uint64_t saved_bytes = 0;
  std::optional<InstalledRecord> installed;  // read once, when first needed (installed_record)
};

// The record of installed files, read from the client folder against the list the first time a
// step asks.
const InstalledRecord& installed_record(const RunState& run, VerifyOutcome& verified);

// File list, stamps, workers, fast path; nothing written. False when the run ended.
bool verify_listed_files(RunState& run, VerifyOutcome& outcome);

// verify_listed_files, then the end of a run that finds every file intact (stamps, marker, the
// files the release no longer lists). Returns true only when files need repair. A file that could
// not be read ends the run before anything is downloaded: it is neither known intact nor known
// damaged, and a repair could not replace a file another program holds.
bool run_verify_stage(RunState& run, VerifyOutcome& outcome);

// Plan, reuse, fetch, apply. Always ends the run.
void run_repair_stage(RunState& run, VerifyOutcome& outcome);

// Once every listed file is in place: removes the files that the record of installed files names
// and the list no longer lists, each only while it is still what was installed, then every folder
// of theirs that holds nothing (also when its files went in a run that ended before its folders
// did); then records `entries` as what is installed. While the game runs from the folder, nothing
// is removed and the next run tries again.
void retire_unlisted_files(RunState& run, VerifyOutcome& verified);

// Before a repair moves its files into place: a file the record names where the list now has a
// folder (data/x, now data/x/y.pak) would stop every repair, so it goes first, by the same rules.
// Its bytes were reused already.
void retire_files_in_the_way(RunState& run, VerifyOutcome& verified);

}  // namespace quor::patch
