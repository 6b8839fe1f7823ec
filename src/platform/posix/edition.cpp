#include "platform/edition.h"

namespace quor::platform {

// The release's unsuffixed launcher members describe the Windows executable.
const LauncherEdition& launcher_edition() {
  static const LauncherEdition edition{
      "_linux", "launcher/linux-x64/Quor_Launcher", "Quor_Launcher.staged", "WebView",
      "OSMARIND Launcher - WebKitGTK Required",
      "OSMARIND Launcher could not initialize WebKitGTK (%s, code=0x%08lX).\n\n"
      "Please install or repair WebKitGTK (on Debian: libwebkit2gtk-4.1-0) and launch again.",
      "Quor_Launcher",
      "Launcher self-update could not replace Quor_Launcher.\n"
      "Please close any running launcher and try again, or install the new Quor_Launcher the "
      "way this one was installed.",
      "Updated Quor_Launcher, but could not relaunch it automatically. Please start "
      "Quor_Launcher again.",
      "Install the new Quor_Launcher the way this one was installed, or ask whoever installed it "
      "to update it.",
      "Update it with your package manager (apt), or install the package's new version from "
      "where this one came."};
  return edition;
}

}  // namespace quor::platform
