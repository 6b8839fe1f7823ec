#include "platform/edition.h"

namespace quor::platform {

// The release's own launcher members and names describe this executable.
const LauncherEdition& launcher_edition() {
  static const LauncherEdition edition{"", "launcher/Quor_Launcher.exe",
                                       "Quor_Launcher.staged.exe"};
  return edition;
}

}  // namespace quor::platform
