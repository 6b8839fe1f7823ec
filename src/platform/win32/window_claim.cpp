// The player's one launcher window on Windows: a named mutex of the logon session, one per user,
// which the system lets go of with the process that owns it (a crashed launcher's mutex is
// abandoned, and the next start takes it), and the window found by its class.
#include <windows.h>
#include <sddl.h>

#include <string>

#include "platform/win32/launcher_window.h"
#include "platform/win32/win32_io.h"
#include "platform/window_claim.h"

namespace quor::platform {
namespace {

// How long a later start waits for the window's answer.
constexpr UINT kAnswerTimeoutMs = 5000;

// The user's security identifier as text ("S-1-5-21-..."): two users of one session (runas) each
// have a launcher of their own.
std::wstring user_sid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return L"";
  std::wstring text;
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  if (size > 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    LPWSTR sid = nullptr;
    if (::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
      text = sid;
      ::LocalFree(sid);
    }
  }
  ::CloseHandle(token);
  return text;
}

std::wstring mutex_name() { return L"Local\\Quor_Launcher_Window." + user_sid(); }

}  // namespace

struct WindowClaim::State {
  HANDLE mutex = nullptr;
  DWORD owner_thread = 0;  // a mutex is released by the thread that owns it
  ~State() {
    if (owner_thread == ::GetCurrentThreadId()) ::ReleaseMutex(mutex);
    ::CloseHandle(mutex);
  }
};

WindowClaim::WindowClaim() = default;
WindowClaim::~WindowClaim() { release(); }

WindowClaim::Outcome WindowClaim::try_claim(const std::string&) {
  release();
  const HANDLE mutex = ::CreateMutexW(nullptr, FALSE, mutex_name().c_str());
  if (mutex == nullptr) return Outcome::unavailable;
  switch (::WaitForSingleObject(mutex, 0)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:  // its owner ended without letting go: a crash
      state_ = std::make_unique<State>();
      state_->mutex = mutex;
      state_->owner_thread = ::GetCurrentThreadId();
      return Outcome::claimed;
    case WAIT_TIMEOUT:
      ::CloseHandle(mutex);
      return Outcome::taken;
    default:
      ::CloseHandle(mutex);
      return Outcome::unavailable;
  }
}

// The window answers for itself (webview2_page_host.cpp).
bool WindowClaim::answer_raise_requests(RaiseRequest) { return state_ != nullptr; }

void WindowClaim::stop_answering() {}

void WindowClaim::release() { state_.reset(); }

RaiseAnswer ask_launcher_window_to_raise(const std::string&) {
  const HWND window = ::FindWindowW(win32::kLauncherWindowClass, nullptr);
  // No window: the holder is starting, or its window is gone and it is shutting down.
  if (window == nullptr) return RaiseAnswer::no_answer;
  DWORD pid = 0;
  ::GetWindowThreadProcessId(window, &pid);
  // This start is what the player just did; the window may take the front in its place.
  ::AllowSetForegroundWindow(pid);
  DWORD_PTR result = 0;
  if (!::SendMessageTimeoutW(window, win32::kRaiseMessage, 0, 0, SMTO_ABORTIFHUNG | SMTO_BLOCK,
                             kAnswerTimeoutMs, &result)) {
    return RaiseAnswer::no_answer;
  }
  return result == static_cast<DWORD_PTR>(win32::kRaised) ? RaiseAnswer::raised
                                                          : RaiseAnswer::closing;
}

}  // namespace quor::platform
