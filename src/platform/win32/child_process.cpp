// Programs started as our children (the game): CreateProcessW with the program as application
// name, its folder as current folder, its own environment block, and none of our handles but
// the log file its output goes to.
#include <algorithm>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/command_line.h"
#include "platform/win32/win32_io.h"

namespace quor::platform {
namespace {

// "A=1\0B=2\0\0" in UTF-16, sorted by name without regard to case as Windows expects.
std::wstring environment_block(const std::vector<std::string>& entries) {
  std::vector<std::wstring> wide;
  for (const std::string& entry : entries) wide.push_back(win32::utf8_to_wide(entry));
  std::sort(wide.begin(), wide.end(), [](const std::wstring& a, const std::wstring& b) {
    return ::CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const std::wstring& entry : wide) {
    if (entry.empty()) continue;
    block += entry;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// The handle the child's output goes to: the log file, inheritable; null when there is none or
// it cannot be made (a full disk must not keep the game from starting).
HANDLE open_output(const std::string& output_path) {
  if (output_path.empty()) return nullptr;
  const HANDLE file = win32::create_fresh_file(output_path);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  ::SetHandleInformation(file, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  return file;
}

// Only `output` is inherited, whatever other inheritable handles this process holds.
struct InheritOnly {
  std::vector<unsigned char> storage;
  LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
  HANDLE handles[1] = {nullptr};

  explicit InheritOnly(HANDLE output) {
    handles[0] = output;
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage.resize(size);
    list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size) ||
        !::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                     sizeof handles, nullptr, nullptr)) {
      list = nullptr;
    }
  }
  ~InheritOnly() {
    if (list != nullptr) ::DeleteProcThreadAttributeList(list);
  }
};

}  // namespace

int start_child(const ChildStart& start, ChildProcess& child) {
  child = ChildProcess{};
  if (start.argv.empty() || start.argv[0].empty()) return ERROR_FILE_NOT_FOUND;
  const std::wstring application = win32::wide_path(start.argv[0]);
  std::wstring command_line = win32::command_line_of(start.argv);
  std::wstring environment = environment_block(start.environment);
  const std::wstring folder = win32::wide_path(start.working_dir);
  const HANDLE output = open_output(start.output_path);
  InheritOnly inherit(output);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  const bool redirect = output != nullptr && inherit.list != nullptr;
  if (redirect) {
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = nullptr;
    startup.StartupInfo.hStdOutput = output;
    startup.StartupInfo.hStdError = output;
    startup.lpAttributeList = inherit.list;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  PROCESS_INFORMATION process{};
  const BOOL started = ::CreateProcessW(
      application.c_str(), command_line.data(), nullptr, nullptr, redirect ? TRUE : FALSE, flags,
      environment.data(), folder.empty() ? nullptr : folder.c_str(), &startup.StartupInfo,
      &process);
  const DWORD error = started ? 0 : ::GetLastError();
  if (output != nullptr) ::CloseHandle(output);
  if (!started) return static_cast<int>(error == 0 ? ERROR_GEN_FAILURE : error);
  ::CloseHandle(process.hThread);
  child.pid = process.dwProcessId;
  child.watch_handle = win32::to_record(process.hProcess);
  return 0;
}

ChildWait wait_child(ChildProcess& child, int timeout_ms, int& exit_status) {
  if (child.watch_handle == -1) return ChildWait::failed;
  const HANDLE process = win32::from_record(child.watch_handle);
  const DWORD waited =
      ::WaitForSingleObject(process, timeout_ms < 0 ? 0 : static_cast<DWORD>(timeout_ms));
  if (waited == WAIT_TIMEOUT) return ChildWait::running;
  DWORD code = 0;
  if (waited != WAIT_OBJECT_0 || !::GetExitCodeProcess(process, &code)) return ChildWait::failed;
  // The whole 32-bit code, as Windows gives it: 0xC0000135 stays 0xC0000135.
  exit_status = static_cast<int>(code);
  ::CloseHandle(process);
  child = ChildProcess{};
  return ChildWait::ended;
}

void release_child(ChildProcess& child) {
  // Windows keeps no zombies: closing our handle is all there is to forgetting the child.
  win32::close_quietly(child.watch_handle);
  child = ChildProcess{};
}

std::string find_program(const std::string& name) {
  if (name.empty()) return {};
  // The folders of PATH only: the current folder is never searched.
  std::vector<wchar_t> folders(32768);
  const DWORD folders_length =
      ::GetEnvironmentVariableW(L"PATH", folders.data(), static_cast<DWORD>(folders.size()));
  if (folders_length == 0 || folders_length >= folders.size()) return {};
  std::vector<wchar_t> buffer(32768);
  const DWORD length = ::SearchPathW(folders.data(), win32::utf8_to_wide(name).c_str(), L".exe",
                                     static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
  if (length == 0 || length >= buffer.size()) return {};
  return win32::wide_to_utf8(std::wstring(buffer.data(), length));
}

std::vector<std::string> environment_entries() {
  std::vector<std::string> entries;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    // "=C:=C:\\..." entries are the shell's per-drive folders, not variables.
    if (entry[0] != L'=') entries.push_back(win32::wide_to_utf8(entry));
  }
  ::FreeEnvironmentStringsW(block);
  return entries;
}

}  // namespace quor::platform

namespace quor::platform {

bool starts_windows_programs() { return true; }

}  // namespace quor::platform
