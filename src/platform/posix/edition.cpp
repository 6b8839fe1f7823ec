#include "platform/edition.h"

namespace quor::platform {

// The release's unsuffixed launcher members describe the Windows executable.
const LauncherEdition& launcher_edition() {
  static const LauncherEdition edition{"_linux", "launcher/linux-x64/Quor_Launcher",
                                       "Quor_Launcher.staged"};
  return edition;
}

}  // namespace quor::platform
