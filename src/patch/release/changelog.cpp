#include "patch/release/release_steps.h"
#include "patch/release/signed_document.h"

namespace quor::patch {

bool deliver_changelog(RunState& run) {
  const std::string address = run.release.value("changelog_url", std::string("changelog.json"));
  const std::string signature = run.release.value("changelog_sig", std::string());
  Json changelog;
  std::string error;
  if (!fetch_signed_json(run.session, run.mirrors, address, signature, changelog, error)) {
    // A changelog that is merely missing or broken is optional; a forged one ends the run.
    if (error.find("SECURITY ERROR") == std::string::npos) return true;
    fail(run, error);
    return false;
  }
  run.result.changelog = changelog;
  if (run.params.on_changelog != nullptr && *run.params.on_changelog) {
    (*run.params.on_changelog)(changelog, run.release.value("urgent_notice", std::string()));
  }
  return true;
}

}  // namespace quor::patch
