// Own identity, detached program starts, waiting for other processes, and the process list
// (Toolhelp snapshots and QueryFullProcessImageNameW).
#include <windows.h>
#include <tlhelp32.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/command_line.h"
#include "platform/win32/win32_io.h"

namespace quor::platform {
namespace {

std::string image_name_of(DWORD pid) {
  const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return {};
  std::vector<wchar_t> buffer(32768);
  DWORD length = static_cast<DWORD>(buffer.size());
  std::string name;
  if (::QueryFullProcessImageNameW(process, 0, buffer.data(), &length)) {
    name = win32::wide_to_utf8(std::wstring(buffer.data(), length));
  }
  ::CloseHandle(process);
  return name;
}

}  // namespace

std::uint32_t current_process_id() { return ::GetCurrentProcessId(); }

std::string executable_path() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    if (length < buffer.size()) return win32::wide_to_utf8(std::wstring(buffer.data(), length));
    buffer.resize(buffer.size() * 2);
  }
}

bool spawn_detached(const std::vector<std::string>& argv, const std::string& working_dir,
                    std::uint32_t* pid) {
  if (argv.empty() || argv[0].empty()) return false;
  const std::wstring application = win32::wide_path(argv[0]);
  std::wstring command_line = win32::command_line_of(argv);
  const std::wstring folder = win32::wide_path(working_dir);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_SHOWNORMAL;
  PROCESS_INFORMATION process{};
  // None of our handles, no console of ours (the swap process prints nothing), and a window of
  // its own for a relaunched launcher.
  ::AllowSetForegroundWindow(ASFW_ANY);
  if (!::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW, nullptr, folder.empty() ? nullptr : folder.c_str(),
                        &startup, &process)) {
    return false;
  }
  if (pid != nullptr) *pid = process.dwProcessId;
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return true;
}

bool wait_for_process_exit(std::uint32_t pid, int timeout_ms) {
  if (pid == 0) return true;
  const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return true;  // gone, or never was
  const DWORD waited =
      ::WaitForSingleObject(process, timeout_ms < 0 ? 0 : static_cast<DWORD>(timeout_ms));
  ::CloseHandle(process);
  return waited == WAIT_OBJECT_0;
}

std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> processes;
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return processes;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
       more = ::Process32NextW(snapshot, &entry)) {
    ProcessEntry process;
    process.pid = entry.th32ProcessID;
    process.executable = image_name_of(entry.th32ProcessID);
    // Another process's command line and current folder are not to be had without reading its
    // memory; the image path, always absolute, is what the running-game guard needs on Windows,
    // so the working folder stays empty.
    process.command_line = {process.executable.empty() ? win32::wide_to_utf8(entry.szExeFile)
                                                       : process.executable};
    processes.push_back(std::move(process));
  }
  ::CloseHandle(snapshot);
  return processes;
}

}  // namespace quor::platform
