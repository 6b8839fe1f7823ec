// The release descriptor as a sync run reads it: the release stage (mirrors, the self-update
// decision, the changelog) and the choice of the file list (verification index or manifest). The
// fake service serves the input as release.json and also as changelog.json, so the changelog's
// road to the page is read too; a release that points its index or manifest at either name has
// the same bytes read as those. A member of the wrong JSON type ends a run with the library's type
// error, as documented; anything else escaping, and any event the page could not be sent, fails.
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "app/host_events.h"
#include "app/sync_runner.h"
#include "common/json.h"
#include "fake_service.h"
#include "file_list_rules.h"
#include "harness.h"
#include "patch/stages.h"

namespace {

using quor::Json;
using quor::fuzz::require;
namespace patch = quor::patch;

struct Setting {
  quor::fuzz::FakeService service;
  std::string client_dir;
  std::string launcher_path;
};

Setting& setting() {
  static Setting* made = [] {
    quor::fuzz::use_scratch_data_dir();
    auto* s = new Setting;
    s->client_dir = quor::fuzz::scratch_dir() + "/client";
    s->launcher_path = quor::fuzz::scratch_dir() + "/Quor_Launcher";
    std::ofstream(s->launcher_path, std::ios::binary) << "the running launcher";
    return s;
  }();
  return *made;
}

// What the window's sync runner does with each callback: the page must be able to receive it.
void deliver_telemetry(const patch::TelemetryEvent& event) {
  quor::app::serialise_host_event(quor::app::make_telemetry_event(event, false));
}

void deliver_changelog(const Json& document, const std::string& notice) {
  const bool show_modal = quor::app::changelog_shows_modal(document, "");
  quor::app::serialise_host_event(quor::app::make_changelog_event(document, notice, show_modal));
}

void read_file_list(patch::RunState& run, const std::string& client_dir) {
  std::vector<patch::FileEntry> entries;
  std::uint64_t total = 0;
  Json manifest;
  bool manifest_loaded = false;
  std::string error;
  if (!patch::load_file_list(run.session, run.mirrors, run.release, client_dir, entries, total,
                             manifest, manifest_loaded, error)) {
    require(!error.empty(), "a refused file list says why");
    return;
  }
  quor::fuzz::require_sound_file_list(entries, total, client_dir);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Setting& s = setting();
  const std::string document = quor::fuzz::input_text(data, size);
  s.service.forget_all();
  s.service.serve("release.json", document);
  s.service.serve("changelog.json", document);

  const patch::TelemetryCallback on_telemetry = deliver_telemetry;
  const patch::ChangelogCallback on_changelog = deliver_changelog;
  patch::RunState run;
  run.params = {s.client_dir, s.launcher_path,   quor::fuzz::FakeService::base_url(),
                false,        true,              &on_telemetry,
                &on_changelog, nullptr,            patch::SyncOptions{}};
  try {
    if (!patch::run_release_stage(run)) {
      require(run.result.self_update_started || !run.result.error.empty(),
              "a release stage that ends the run says why");
      return 0;
    }
    read_file_list(run, s.client_dir);
  } catch (const Json::type_error&) {
    // A member of the wrong type: the sync runner reports the library's message.
  }
  return 0;
}
