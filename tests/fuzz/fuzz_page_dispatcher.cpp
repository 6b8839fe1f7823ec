// Page messages as the window receives them, from the page's script or from anything else that
// manages to post into the view. Whatever the message, no exception reaches the window, and every
// event the page receives in reply is a JSON object of a known type. The data and client folders
// refuse writes (as a read-only profile would), so no input touches the disk; sync requests are
// dropped as while a run is going; folders are recorded, not opened.
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include "app/app_state.h"
#include "common/json.h"
#include "harness.h"
#include "patch/transfer/transfer_fake.h"
#include "platform/platform.h"
#include "support/recording_page_host.h"

namespace {

using quor::Json;
using quor::fuzz::require;
namespace app = quor::app;

const std::string& client_dir() {
  static const std::string dir = [] {
    quor::fuzz::use_scratch_data_dir();
    const std::string made = quor::fuzz::scratch_dir() + "/client";
    std::filesystem::create_directories(made);
    quor::platform::testing::set_io_hook([](quor::platform::testing::IoOperation operation,
                                            const std::string&) {
      return operation == quor::platform::testing::IoOperation::open_for_write ? EROFS : 0;
    });
    // Should anything start a run after all, it reaches no network.
    quor::patch::testing::set_transfer_fake([](const std::string&, std::uint64_t) {
      quor::patch::TransferResult refused;
      refused.error = "HTTP 404";
      refused.status = 404;
      return refused;
    });
    return made;
  }();
  return dir;
}

void prepare_state() {
  app::AppState& state = app::app_state();
  state.open_folder = [](const std::string&) { return true; };
  state.sync_running = true;
  const std::lock_guard<std::mutex> lock(state.config_mutex);
  state.launcher_config.client_dir = client_dir();
  state.launcher_config.auto_patch = false;
}

void check_events(const quor::test::RecordingPageHost& host) {
  static const std::set<std::string> kTypes = {"state", "telemetry", "changelog", "serverStatus",
                                                "nextEvent", "toast", "textScale"};
  for (const std::string& script : host.scripts()) {
    const Json event = quor::test::event_of_script(script);
    require(event.is_object() && kTypes.count(event.value("type", std::string())) != 0,
            "every reply is an event of a known type");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  client_dir();
  quor::test::RecordingPageHost host;
  const quor::test::InstalledPageHost installed(host);
  prepare_state();
  host.post_page_message(quor::fuzz::input_text(data, size));
  while (host.run_pending() > 0) {
  }
  check_events(host);
  return 0;
}
