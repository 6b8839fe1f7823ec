#pragma once
// What the player is told of a run that failed. The engine ends a run with one plain English text
// meant for a report ("Chunk download failed (chunks/69/696b...zst): HTTP request failed
// (winerr=7)"); here every such text is sorted into a few kinds, each with a short headline and
// what the player can do about it, and whether the launcher tries again by itself. The engine's
// text stays beside them for a report.
#include <string>
#include <vector>

#include "common/json.h"

namespace quor::app {

enum class FailureKind {
  service_unreachable,  // no connection to the patch service
  service_timeout,      // the service went quiet
  transfer_cut,         // a connection broke off mid-transfer
  service_error,        // the service answered with a server error (maintenance, overload)
  secure_channel,       // the secure connection could not be set up
  bad_address,          // nothing is published at the patch service's address
  disk_full,            // the update does not fit on the disk
  disk_write,           // writing a file of the update failed
  folder_not_writable,  // the game folder cannot be written
  game_running,         // the game runs from the folder
  folder_busy,          // another launcher works on the folder
  security,             // a signature or freshness check failed: nothing is installed or started
  stale_release,        // the realm's release expired: the installed game may still be played
  damaged_release,      // what the service sent does not add up
  launcher_records,     // the launcher's own records in its data folder
  no_game_folder,       // there is no game folder at all
  out_of_memory,
  other,
};

struct FailureAccount {
  FailureKind kind = FailureKind::other;
  const char* id = "";        // the kind's name in the page's events ("service_unreachable")
  const char* headline = "";  // one short sentence
  const char* advice = "";    // what to do, one or two sentences
  bool retried = false;       // the launcher tries again by itself, after a wait that grows
};

// The account of a run that ended with `error` (the engine's text, or an exception's).
FailureAccount account_of_failure(const std::string& error);

// Every kind's account, in the order of FailureKind.
const std::vector<FailureAccount>& failure_accounts();

// {"kind", "headline", "advice", "retried"}: the "failure" member of a failed run's last event.
Json failure_json(const FailureAccount& account);

// Seconds the runner waits before its `attempt`-th try again in a row (from 1): 5, 15, 30, then
// 60 for every later one.
int retry_delay_seconds(int attempt);

}  // namespace quor::app
