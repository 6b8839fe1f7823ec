#include "platform/edition.h"

namespace quor::platform {

// The release's unsuffixed launcher members describe the Windows executable.
const LauncherEdition& launcher_edition() {
  static const LauncherEdition edition{
      "_linux", "launcher/linux-x64/Quor_Launcher", "Quor_Launcher.staged", "WebView",
      "OSMARIND Launcher - WebKitGTK Required",
      "OSMARIND Launcher could not initialize WebKitGTK (%s, code=0x%08lX).\n\n"
      "Please install or repair WebKitGTK (on Debian: libwebkit2gtk-4.1-0) and launch again."};
  return edition;
}

}  // namespace quor::platform
