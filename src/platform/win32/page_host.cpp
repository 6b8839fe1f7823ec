// The desktop's page host on Windows is the WebView2 window; folders open in Explorer.
#include <windows.h>
#include <shellapi.h>

#include <string>

#include "platform/page_host.h"
#include "platform/platform.h"
#include "platform/win32/webview2_page_host.h"
#include "platform/win32/win32_io.h"

namespace quor::platform {

std::unique_ptr<PageHost> open_desktop_page_host(std::string&) { return make_webview2_page_host(); }

bool open_folder_in_desktop(const std::string& folder) {
  FileInfo info;
  if (!file_info(folder, info) || !info.is_directory) return false;
  const auto result = reinterpret_cast<INT_PTR>(::ShellExecuteW(
      nullptr, L"open", win32::wide_path(folder).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  return result > 32;
}

}  // namespace quor::platform
