#include "platform/edition.h"

namespace quor::platform {

// The release's own launcher members and names describe this executable.
const LauncherEdition& launcher_edition() {
  static const LauncherEdition edition{
      "", "launcher/Quor_Launcher.exe", "Quor_Launcher.staged.exe", "WebView2",
      "OSMARIND Launcher - WebView2 Required",
      "OSMARIND Launcher could not initialize Microsoft Edge WebView2 Runtime (%s, "
      "HRESULT=0x%08lX).\n\nPlease install or repair the Evergreen WebView2 Runtime from "
      "Microsoft and launch again."};
  return edition;
}

}  // namespace quor::platform
