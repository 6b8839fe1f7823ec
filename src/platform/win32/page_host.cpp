// The window of the Windows edition is not there yet (it needs the WebView2 SDK): a start without
// a console option says so in a message box instead of pretending. Folders open in Explorer.
#include <windows.h>
#include <shellapi.h>

#include <string>

#include "platform/page_host.h"
#include "platform/platform.h"
#include "platform/win32/win32_io.h"

namespace quor::platform {

std::unique_ptr<PageHost> open_desktop_page_host(std::string& error) {
  error = "this edition's window is not there yet";
  show_message("OSMARIND Launcher",
               "This Windows edition of the launcher has no window yet.\n\n"
               "Its console modes work: --bench-verify, --verify-self-test and --apply-update.",
               MessageKind::information);
  return nullptr;
}

bool open_folder_in_desktop(const std::string& folder) {
  FileInfo info;
  if (!file_info(folder, info) || !info.is_directory) return false;
  const auto result = reinterpret_cast<INT_PTR>(::ShellExecuteW(
      nullptr, L"open", win32::wide_path(folder).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  return result > 32;
}

}  // namespace quor::platform
