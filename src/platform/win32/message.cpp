// Messages to the player outside the launcher window: a message box without owner window.
#include <string>

#include "platform/platform.h"
#include "platform/win32/win32_io.h"

namespace quor::platform {

void show_message(const std::string& caption, const std::string& text, MessageKind kind) {
  const UINT icon = kind == MessageKind::warning ? MB_ICONWARNING : MB_ICONINFORMATION;
  ::MessageBoxW(nullptr, win32::utf8_to_wide(text).c_str(), win32::utf8_to_wide(caption).c_str(),
                MB_OK | icon);
}

}  // namespace quor::platform
