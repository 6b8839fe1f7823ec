#pragma once
// What another launcher process knows of the launcher's window: its class, by which it is found,
// and the message that asks it to come to the front.
#include <windows.h>

namespace quor::platform::win32 {

constexpr wchar_t kLauncherWindowClass[] = L"QuorLauncherWindow";
// Sent by a later start of the launcher; the window restores itself, comes to the front and
// answers kRaised.
constexpr UINT kRaiseMessage = WM_APP + 0x68;
constexpr LRESULT kRaised = 1;

}  // namespace quor::platform::win32
