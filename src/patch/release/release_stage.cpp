// First stage of a sync run: where the service is, what it publishes, and whether the launcher
// itself must be replaced before anything else happens.
#include "patch/install_state.h"
#include "patch/release/release_channel.h"
#include "patch/release/release_freshness.h"
#include "patch/release/release_steps.h"
#include "patch/release/signed_document.h"
#include "patch/stages.h"
#include "patch/verify/file_list.h"

namespace quor::patch {
namespace {

bool accept_release(RunState& run) {
  const std::string channel = run_channel(run);
  const std::string address = release_address(channel);
  // The signature is asked for beside the release, not a round trip after it.
  prefetch_detached_signature(run.session, run.mirrors, address);
  Json release;
  std::string error;
  if (!fetch_signed_json(run.session, run.mirrors, address, "", release, error)) {
    fail(run, error);
    return false;
  }
  // Signed by the realm, but perhaps for another channel than the one asked for: a test build
  // served under the live release's name, or the other way round.
  error = check_release_channel(release, channel, address);
  if (!error.empty()) {
    fail(run, error);
    return false;
  }
  // Signed, but perhaps an old release served again, or one left to go stale: then nothing it
  // names (a launcher, a changelog, the files) is used.
  error = accept_release_freshness(release, channel);
  if (!error.empty()) {
    fail(run, error);
    return false;
  }
  run.release = release;
  run.result.release = release;
  run.result.game_version = release.value("game_version", std::string());
  run.event.game_version = run.result.game_version;
  return true;
}

// The documents the run reads next, asked for together: the patch notes, the verification index,
// and the manifest when the folder holds another release (or none), which a repair then needs.
// A folder that holds this release may well be intact, and its run reads no manifest.
void prefetch_documents(RunState& run) {
  if (!run.params.check_only) {
    prefetch_signed_json(run.session, run.mirrors,
                         run.release.value("changelog_url", std::string("changelog.json")),
                         run.release.value("changelog_sig", std::string()));
  }
  const bool other_release =
      read_installed_version(run.params.client_dir) != run.result.game_version;
  prefetch_file_lists(run.session, run.mirrors, run.release, other_release, &run.lists);
}

}  // namespace

bool run_release_stage(RunState& run) {
  run.lists.client_dir = run.params.client_dir;
  build_mirror_list(run);
  probe_first_mirror(run);
  if (!accept_release(run)) return false;
  merge_release_mirrors(run);
  if (try_self_update(run)) return false;
  prefetch_documents(run);
  // A check looks at the files alone; the patch notes are for the window.
  if (run.params.check_only) return true;
  return deliver_changelog(run);
}

}  // namespace quor::patch
