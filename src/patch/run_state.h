#pragma once
// The state of one sync run, created on entry of sync_client and passed down through the stages.
// Only the run's own thread touches it.
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "common/json.h"
#include "patch/held_documents.h"
#include "quor/patch/sync.h"
#include "patch/transfer/transfer.h"

namespace quor::patch {

struct RunParams {
  std::string client_dir;
  std::string launcher_path;
  std::string base_url;
  bool full_check = false;
  bool allow_self_update = false;
  const TelemetryCallback* on_telemetry = nullptr;
  const ChangelogCallback* on_changelog = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  SyncOptions options;
  // A check that changes nothing (check_client): no lock, nothing written in the client folder,
  // no self-update, no changelog.
  bool check_only = false;
};

struct RunState {
  RunParams params;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  SyncResult result;
  TelemetryEvent event;
  TransferSession* session = nullptr;
  std::vector<std::string> mirrors;
  Json release;
  // The lists the data folder holds for the client folder and those the run took; what the run
  // took is kept when it ends well.
  ListTexts lists;
};

// Calls on_telemetry with the run's event when there is a callback.
void emit(RunState& run);
// The error path of every stage: the message goes to the result and the event, phase "error",
// one emission.
void fail(RunState& run, const std::string& message);
bool cancel_requested(const RunState& run);
double elapsed_ms(const RunState& run);

}  // namespace quor::patch
