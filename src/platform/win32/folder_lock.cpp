// Advisory locks between launcher processes.
//
// A client folder is locked through a named mutex whose name is the folder's identity (volume
// serial number and file index), so every name of the folder (relative, through a junction, in
// other letter case) meets the same lock, no lock file is left in it, and Windows hands the mutex
// on when the process that held it dies however it ends. A mutex belongs to the thread that took
// it: acquire and release on the same thread, as a run does.
//
// A lock file is locked with LockFileEx on its first byte (the file stays empty; a lock may lie
// beyond the end). Windows drops the lock with the handle, also when the process dies. The lock file
// inside a client folder is opened for writing as well: Wine carries out an exclusive LockFileEx as
// a POSIX write lock on that byte, which needs a descriptor open for writing, and that POSIX lock
// is what the Linux edition and Windows launchers in other Wine prefixes meet.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/win32_io.h"

namespace quor::platform {
namespace {

using Outcome = FolderLock::Outcome;
using Clock = std::chrono::steady_clock;

constexpr DWORD kRetryPauseMs = 50;

void create_folder_levels(const std::wstring& folder) {
  for (std::size_t i = 1; i <= folder.size(); ++i) {
    if (i == folder.size() || folder[i] == L'\\') {
      ::CreateDirectoryW(folder.substr(0, i).c_str(), nullptr);
    }
  }
}

DWORD milliseconds_until(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<DWORD>(left) : 0;
}

// ---- Folder lock -------------------------------------------------------------------------------

// "Local\Quor.FolderLock.<volume>.<index>".
std::wstring mutex_name(const win32::FileIdentity& folder) {
  wchar_t name[96];
  std::swprintf(name, sizeof name / sizeof name[0], L"Local\\Quor.FolderLock.%08lx.%016llx",
                static_cast<unsigned long>(folder.volume),
                static_cast<unsigned long long>(folder.index));
  return name;
}

// The folders whose mutex this thread holds, by mutex handle. Taken again by the thread that owns
// it, a mutex would simply be granted: a second lock object on the same thread must find the folder
// busy instead, as it does on every other thread and in every other process.
struct MutexHeldHere {
  HANDLE mutex;
  win32::FileIdentity folder;
};
thread_local std::vector<MutexHeldHere> folders_held_here;

bool held_by_this_thread(const win32::FileIdentity& folder) {
  for (const MutexHeldHere& held : folders_held_here) {
    if (held.folder == folder) return true;
  }
  return false;
}

void forget_held(HANDLE mutex) {
  for (auto it = folders_held_here.begin(); it != folders_held_here.end(); ++it) {
    if (it->mutex == mutex) {
      folders_held_here.erase(it);
      return;
    }
  }
}

// Waits for the mutex of `folder` until `deadline`: the mutex held, or null with the outcome.
HANDLE wait_for_mutex(const win32::FileIdentity& folder, const std::string& path,
                      Clock::time_point deadline, Outcome& outcome) {
  outcome = Outcome::unavailable;
  if (held_by_this_thread(folder)) {
    // No one else can let go while this thread waits: the wait can only end in "busy".
    ::Sleep(milliseconds_until(deadline));
    outcome = Outcome::busy;
    return nullptr;
  }
  const HANDLE mutex = ::CreateMutexW(nullptr, FALSE, mutex_name(folder).c_str());
  if (mutex == nullptr) return nullptr;
  if (!win32::io_allowed(testing::IoOperation::lock, path)) {
    ::CloseHandle(mutex);
    return nullptr;
  }
  switch (::WaitForSingleObject(mutex, milliseconds_until(deadline))) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:  // its last holder died; what it left is the next run's to repair
      outcome = Outcome::acquired;
      return mutex;
    case WAIT_TIMEOUT:
      outcome = Outcome::busy;
      break;
    default:
      break;
  }
  ::CloseHandle(mutex);
  return nullptr;
}

void let_go(HANDLE mutex) {
  ::ReleaseMutex(mutex);
  ::CloseHandle(mutex);
}

// ---- Lock file ---------------------------------------------------------------------------------

// Opens the lock file, created empty when missing. A link or junction in its place is opened as
// itself and refused, as is anything but a plain file on a disk. No delete sharing: while any
// launcher has it open, no one can rename it away or put something else under its name.
HANDLE open_lock_file(const std::wstring& path, DWORD access) {
  const HANDLE file = ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return file;
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(file) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
    ::CloseHandle(file);
    return INVALID_HANDLE_VALUE;
  }
  return file;
}

// True when `path` still names the file open as `file`.
bool still_named_by(HANDLE file, const std::wstring& path) {
  const HANDLE named = ::CreateFileW(path.c_str(), 0,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (named == INVALID_HANDLE_VALUE) return false;
  win32::FileIdentity held, now;
  const bool same =
      win32::identity_of(file, held) && win32::identity_of(named, now) && held == now;
  ::CloseHandle(named);
  return same;
}

enum class TryLock { locked, held_elsewhere, failed };

TryLock try_lock(HANDLE file, const std::string& path, bool exclusive) {
  if (!win32::io_allowed(testing::IoOperation::lock, path)) return TryLock::failed;
  OVERLAPPED first_byte{};
  if (::LockFileEx(file, (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | LOCKFILE_FAIL_IMMEDIATELY, 0,
                   1, 0, &first_byte)) {
    return TryLock::locked;
  }
  return ::GetLastError() == ERROR_LOCK_VIOLATION ? TryLock::held_elsewhere : TryLock::failed;
}

void close_lock_file(std::intptr_t& handle) {
  if (handle == -1) return;
  const HANDLE file = win32::from_record(handle);
  // Closing drops the lock too, but Windows may take its time over it; unlocking is at once.
  OVERLAPPED first_byte{};
  ::UnlockFileEx(file, 0, 1, 0, &first_byte);
  ::CloseHandle(file);
  handle = -1;
}

// Opens the lock file at `path` (for writing too when `for_everyone`, falling back to reading
// alone, locked then for reading, when this user may not write it) and waits for its lock.
Outcome wait_for_lock_file(std::intptr_t& handle, const std::string& path, int timeout_ms,
                           bool for_everyone) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  const std::wstring wide = win32::wide_path(path);
  bool exclusive = true;
  for (;;) {
    if (handle == -1) {
      HANDLE file = open_lock_file(wide, for_everyone ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ);
      exclusive = true;
      if (file == INVALID_HANDLE_VALUE && for_everyone && ::GetLastError() == ERROR_ACCESS_DENIED) {
        file = open_lock_file(wide, GENERIC_READ);
        exclusive = false;
      }
      handle = win32::to_record(file);
      if (handle == -1) return Outcome::unavailable;
    }
    bool replaced = false;
    switch (try_lock(win32::from_record(handle), path, exclusive)) {
      case TryLock::locked:
        if (still_named_by(win32::from_record(handle), wide)) return Outcome::acquired;
        replaced = true;
        close_lock_file(handle);
        break;
      case TryLock::held_elsewhere:
        break;
      case TryLock::failed:  // no lock to be had here at all: never "acquired"
        close_lock_file(handle);
        return Outcome::unavailable;
    }
    if (Clock::now() >= deadline) {
      close_lock_file(handle);
      return Outcome::busy;
    }
    if (!replaced) ::Sleep(kRetryPauseMs);
  }
}

}  // namespace

FolderLock::~FolderLock() { release(); }

Outcome FolderLock::acquire(const std::string& folder, int timeout_ms) {
  release();
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  const std::wstring wide = win32::wide_path(folder);
  create_folder_levels(wide);
  for (;;) {
    win32::FileIdentity identity;
    if (!win32::folder_identity(wide, identity)) return Outcome::unavailable;
    Outcome outcome = Outcome::unavailable;
    const HANDLE mutex = wait_for_mutex(identity, folder, deadline, outcome);
    if (mutex == nullptr) return outcome;
    win32::FileIdentity now_named;
    if (win32::folder_identity(wide, now_named) && now_named == identity) {
      handle_ = win32::to_record(mutex);
      folders_held_here.push_back({mutex, identity});
      return Outcome::acquired;
    }
    // Moved away (or deleted) while we waited: the folder the path names now is what the caller
    // works on, so that is the one to lock.
    let_go(mutex);
    if (Clock::now() >= deadline) return Outcome::busy;
  }
}

void FolderLock::release() {
  if (handle_ == -1) return;
  forget_held(win32::from_record(handle_));
  let_go(win32::from_record(handle_));
  handle_ = -1;
}

FileLock::~FileLock() { release(); }

Outcome FileLock::acquire(const std::string& path, int timeout_ms) {
  release();
  return wait_for_lock_file(handle_, path, timeout_ms, false);
}

void FileLock::release() { close_lock_file(handle_); }

FileRangeLock::~FileRangeLock() { release(); }

Outcome FileRangeLock::acquire(const std::string& path, int timeout_ms) {
  release();
  return wait_for_lock_file(handle_, path, timeout_ms, true);
}

void FileRangeLock::release() { close_lock_file(handle_); }

}  // namespace quor::platform
