// The lock on a client folder: a named mutex whose name is the folder's identity (volume serial
// number and file index), so every name of the folder (relative, through a junction, in other
// letter case) meets the same lock, no lock file is left behind, and Windows hands the mutex on
// when the process that held it dies however it ends. A mutex belongs to the thread that took
// it: acquire and release on the same thread, as a run does.
#include <cstdio>
#include <string>

#include "platform/platform.h"
#include "platform/win32/win32_io.h"

namespace quor::platform {
namespace {

void create_folder_levels(const std::wstring& folder) {
  for (std::size_t i = 1; i <= folder.size(); ++i) {
    if (i == folder.size() || folder[i] == L'\\') {
      ::CreateDirectoryW(folder.substr(0, i).c_str(), nullptr);
    }
  }
}

// "Local\Quor.FolderLock.<volume>.<index>"; empty when the folder cannot be opened.
std::wstring lock_name(const std::wstring& folder) {
  const HANDLE handle = ::CreateFileW(folder.c_str(), 0,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return {};
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = ::GetFileInformationByHandle(handle, &info) &&
                     (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  ::CloseHandle(handle);
  if (!known) return {};
  wchar_t name[96];
  std::swprintf(name, sizeof name / sizeof name[0], L"Local\\Quor.FolderLock.%08lx.%08lx%08lx",
                static_cast<unsigned long>(info.dwVolumeSerialNumber),
                static_cast<unsigned long>(info.nFileIndexHigh),
                static_cast<unsigned long>(info.nFileIndexLow));
  return name;
}

}  // namespace

FolderLock::~FolderLock() { release(); }

FolderLock::Outcome FolderLock::acquire(const std::string& folder, int timeout_ms) {
  release();
  const std::wstring wide = win32::wide_path(folder);
  create_folder_levels(wide);
  const std::wstring name = lock_name(wide);
  if (name.empty()) return Outcome::unavailable;
  const HANDLE mutex = ::CreateMutexW(nullptr, FALSE, name.c_str());
  if (mutex == nullptr) return Outcome::unavailable;
  switch (::WaitForSingleObject(mutex, timeout_ms < 0 ? 0 : static_cast<DWORD>(timeout_ms))) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:  // its last holder died; what it left is the next run's to repair
      handle_ = win32::to_record(mutex);
      return Outcome::acquired;
    case WAIT_TIMEOUT:
      ::CloseHandle(mutex);
      return Outcome::busy;
    default:
      ::CloseHandle(mutex);
      return Outcome::unavailable;
  }
}

void FolderLock::release() {
  if (handle_ == -1) return;
  const HANDLE mutex = win32::from_record(handle_);
  ::ReleaseMutex(mutex);
  ::CloseHandle(mutex);
  handle_ = -1;
}

}  // namespace quor::platform
