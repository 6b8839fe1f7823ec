// Plays the Windows launcher's sync runner for the self-update tests: a sync run with the
// self-update allowed, for the launcher file named on the command line (the window's runs always
// take the running executable), then the process ends as the window's would.
//   self_update_driver <base_url> <client_dir> <launcher_path>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "quor/patch/sync.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args = quor::platform::program_arguments(argc, argv);
  if (args.size() != 4) {
    std::fputs("usage: self_update_driver <base_url> <client_dir> <launcher_path>\n", stderr);
    return 2;
  }
  const quor::patch::SyncResult result =
      quor::patch::sync_client(args[2], args[3], args[1], false, true, {}, {}, nullptr);
  std::printf("ok=%d self_update_started=%d err=%s\n", result.ok ? 1 : 0,
              result.self_update_started ? 1 : 0, result.error.c_str());
  // A newer launcher this one cannot install over itself: what the window would tell the player.
  if (!result.launcher_notice_version.empty()) {
    std::printf("notice %s: %s\n", result.launcher_notice_version.c_str(),
                result.launcher_notice.c_str());
  }
  return result.ok ? 0 : 1;
}
