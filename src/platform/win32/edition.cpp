/*
 * Supplies the Windows launcher's fixed file names and user-facing messages as one read-only
 * record, which callers share by reference.
 */
#include "platform/edition.h"

namespace quor::platform {

// The release's own launcher members and names describe this executable.
const LauncherEdition& launcher_edition() {
  // Built on the first call and kept until the process exits, so callers may hold the reference.
  // The strings are matched by position, so a moved or added one must follow the order
  // LauncherEdition expects. Rewording the WebView2 message must keep %s before %08lX, since the
  // format arguments are taken in that order.
  static const LauncherEdition edition{
      "", "launcher/Quor_Launcher.exe", "Quor_Launcher.staged.exe", "WebView2",
      "OSMARIND Launcher - WebView2 Required",
      "OSMARIND Launcher could not initialize Microsoft Edge WebView2 Runtime (%s, "
      "HRESULT=0x%08lX).\n\nPlease install or repair the Evergreen WebView2 Runtime from "
      "Microsoft and launch again.",
      "Quor_Launcher.exe",
      "Launcher self-update could not replace Quor_Launcher.exe.\n"
      "Please close any running launcher and try again, or download Quor_Launcher.exe from the "
      "portal.",
      "Updated Quor_Launcher.exe, but could not relaunch it automatically. Please open "
      "Quor_Launcher.exe manually.",
      "Install it with the realm's new setup program, or ask whoever installed this one to "
      "update it.",
      "Update it the way it was installed."};
  return edition;
}

}  // namespace quor::platform
