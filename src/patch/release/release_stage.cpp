// First stage of a sync run: where the service is, what it publishes, and whether the launcher
// itself must be replaced before anything else happens.
#include "patch/release/release_freshness.h"
#include "patch/release/release_steps.h"
#include "patch/release/signed_document.h"
#include "patch/stages.h"

namespace quor::patch {
namespace {

bool accept_release(RunState& run) {
  Json release;
  std::string error;
  if (!fetch_signed_json(run.session, run.mirrors, "release.json", "", release, error)) {
    fail(run, error);
    return false;
  }
  // Signed, but perhaps an old release served again, or one left to go stale: then nothing it
  // names (a launcher, a changelog, the files) is used.
  error = accept_release_freshness(release);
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

}  // namespace

bool run_release_stage(RunState& run) {
  build_mirror_list(run);
  probe_first_mirror(run);
  if (!accept_release(run)) return false;
  merge_release_mirrors(run);
  if (try_self_update(run)) return false;
  // A check looks at the files alone; the patch notes are for the window.
  if (run.params.check_only) return true;
  return deliver_changelog(run);
}

}  // namespace quor::patch
