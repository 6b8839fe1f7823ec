// The rules of the win32 platform files, on real files and real processes under Wine: atomic
// replace, staged files filled at offsets, reparse points never followed, the folder lock met by
// another process, child programs and their exit codes read whole.
//
// The program is also its own helper process: started with a helper word it does one thing
// (hold a folder lock, end with a code, report its folder and environment) instead of testing.
#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cerrno>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/client_fixture.h"
#include "support/temp_dir.h"

namespace {

using namespace quor;
using quor::test::read_file;
using quor::test::TempDir;
using quor::test::write_file;
namespace fs = std::filesystem;

// ---- The helper process ----------------------------------------------------------------------

// Waits (bounded) until `path` exists; every wait in these tests is bounded so a fault ends a
// test with a message instead of a hang.
bool wait_for_file(const std::string& path, int limit_ms = 60000) {
  for (int waited = 0; waited < limit_ms; waited += 20) {
    if (platform::path_exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// "hold-lock <folder> <held-file> <release-file>": takes the folder lock, says so, holds it until
// told to let go (or for a minute at most).
int hold_lock(const std::string& folder, const std::string& held, const std::string& release) {
  platform::FolderLock lock;
  if (lock.acquire(folder, 10000) != platform::FolderLock::Outcome::acquired) return 3;
  platform::write_file_atomically(held, "held");
  wait_for_file(release);
  return 0;
}

// "hold-file-lock <lock-file> <held-file> <release-file>": the same with a lock file.
int hold_file_lock(const std::string& path, const std::string& held, const std::string& release) {
  platform::FileLock lock;
  if (lock.acquire(path, 10000) != platform::FileLock::Outcome::acquired) return 3;
  platform::write_file_atomically(held, "held");
  wait_for_file(release);
  return 0;
}

// "report <file>": writes its current folder and the value of __COMPAT_LAYER to <file>.
int report(const std::string& file) {
  const char* layer = std::getenv("__COMPAT_LAYER");
  const std::string text = fs::current_path().u8string() + "\n" + (layer ? layer : "(unset)");
  return platform::write_file_atomically(file, text) ? 0 : 4;
}

// "hold-file-open <file> <held-file> <release-file>": holds <file> open sharing it with nobody,
// as a game may, says so, and keeps it until told to let go (or for a minute at most).
int hold_file_open(const std::string& path, const std::string& held, const std::string& release) {
  const HANDLE file = ::CreateFileW(fs::u8path(path).wstring().c_str(), GENERIC_READ, 0, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 3;
  platform::write_file_atomically(held, "held");
  wait_for_file(release);
  ::CloseHandle(file);
  return 0;
}

int run_helper(const std::vector<std::string>& args) {
  if (args[1] == "hold-lock" && args.size() == 5) return hold_lock(args[2], args[3], args[4]);
  if (args[1] == "hold-file-lock" && args.size() == 5) {
    return hold_file_lock(args[2], args[3], args[4]);
  }
  if (args[1] == "hold-file-open" && args.size() == 5) {
    return hold_file_open(args[2], args[3], args[4]);
  }
  if (args[1] == "exit-with" && args.size() == 3) {
    return static_cast<int>(std::strtoul(args[2].c_str(), nullptr, 0));
  }
  if (args[1] == "report" && args.size() == 3) return report(args[2]);
  return 125;
}

std::string self() { return platform::executable_path(); }

// ---- Files -------------------------------------------------------------------------------------

TEST(Win32FileInfo, ReportsSizeFiletimeAndKind) {
  TempDir dir;
  write_file(dir / "a.bin", std::string(70000, 'x'));
  platform::FileInfo info;
  ASSERT_TRUE(platform::file_info(dir / "a.bin", info));
  EXPECT_TRUE(info.is_regular);
  EXPECT_FALSE(info.is_directory);
  EXPECT_EQ(info.size, 70000u);
  // The last-write time is the FILETIME itself: 100 ns units since 1601, both halves.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  ASSERT_TRUE(::GetFileAttributesExW(fs::u8path(dir / "a.bin").wstring().c_str(),
                                     GetFileExInfoStandard, &data));
  EXPECT_EQ(info.mtime, (static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                            data.ftLastWriteTime.dwLowDateTime);
  EXPECT_GT(info.mtime, platform::filetime_from_unix(1500000000, 0));
  ASSERT_TRUE(platform::file_info(dir.path(), info));
  EXPECT_TRUE(info.is_directory);
  EXPECT_FALSE(platform::file_info(dir / "missing", info));
}

// Paths are UTF-8 above the seam: a name outside ASCII reaches Windows as the same name.
TEST(Win32FileInfo, Utf8NamesAreTheSameFilesAsTheirWideNames) {
  TempDir dir;
  const std::string name = "\xc3\xa9p\xc3\xa9" "e-\xe5\x89\xa3.dat";  // "épée-剣.dat"
  ASSERT_TRUE(platform::write_file_atomically(dir / name, "blade"));
  const std::wstring wide = fs::u8path(dir.path()).wstring() + L"\\\u00e9p\u00e9e-\u5263.dat";
  EXPECT_NE(::GetFileAttributesW(wide.c_str()), INVALID_FILE_ATTRIBUTES);
  std::string bytes;
  ASSERT_TRUE(platform::read_file(dir / name, bytes, 100));
  EXPECT_EQ(bytes, "blade");
}

TEST(Win32AtomicWrite, ReplacesContentAndLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string target = dir / "launcher_config.json";
  write_file(target, "old");
  ASSERT_TRUE(platform::write_file_atomically(target, "new content"));
  EXPECT_EQ(read_file(target), "new content");
  EXPECT_FALSE(platform::path_exists(target + ".tmp"));
}

// Whichever step fails, the old file stays whole and the temporary file is gone.
TEST(Win32AtomicWrite, AFailedStepKeepsTheOldFile) {
  using Op = platform::testing::IoOperation;
  TempDir dir;
  const std::string target = dir / "file_index.json";
  for (const Op failing : {Op::open_for_write, Op::write, Op::sync, Op::rename}) {
    write_file(target, "old");
    platform::testing::set_io_hook([failing](Op operation, const std::string&) {
      return operation == failing ? ENOSPC : 0;
    });
    EXPECT_FALSE(platform::write_file_atomically(target, "new"))
        << static_cast<int>(failing);
    platform::testing::set_io_hook({});
    EXPECT_EQ(read_file(target), "old") << static_cast<int>(failing);
    EXPECT_FALSE(platform::path_exists(target + ".tmp")) << static_cast<int>(failing);
  }
}

// MoveFileExW cannot replace a file another process holds open without delete sharing: the
// replace fails with Windows' error number and the target keeps its bytes; once it is let go
// the same replace succeeds.
TEST(Win32ReplaceFile, AFileHeldOpenIsNeverHalfReplaced) {
  TempDir dir;
  write_file(dir / "engine.exe", "old program");
  write_file(dir / "engine.exe.tmp", "new program");
  const HANDLE held = ::CreateFileW(fs::u8path(dir / "engine.exe").wstring().c_str(),
                                    GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                    nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  std::uint32_t error = 0;
  EXPECT_FALSE(platform::replace_file(dir / "engine.exe.tmp", dir / "engine.exe", &error));
  EXPECT_TRUE(error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED) << error;
  ::CloseHandle(held);
  EXPECT_EQ(read_file(dir / "engine.exe"), "old program");
  ASSERT_TRUE(platform::replace_file(dir / "engine.exe.tmp", dir / "engine.exe", &error));
  EXPECT_EQ(read_file(dir / "engine.exe"), "new program");
  EXPECT_FALSE(platform::path_exists(dir / "engine.exe.tmp"));
}

// A staging file: made at its size in a folder held open, then filled in pieces at their offsets by
// two threads in a shuffled order; it ends up exactly the whole. A file put in its place since is
// never taken for it.
TEST(Win32HeldFolder, AFileIsFilledAtOffsetsByThreadsAndNeverMistakenForAnother) {
  TempDir dir;
  ASSERT_TRUE(platform::create_directory(dir / "client"));
  platform::HeldFolder client;
  ASSERT_TRUE(client.open(dir / "client"));
  platform::HeldFolder staging;
  ASSERT_TRUE(staging.open_inside(client, ".quor_staging", true, true));
  constexpr std::size_t kPiece = 65536;
  const std::string whole = test::fixture_content(37 * kPiece + 123, 9);
  platform::FileIdentity made;
  ASSERT_TRUE(staging.create_file("big.tmp", whole.size(), made)) << ::GetLastError();
  platform::FileInfo info;
  ASSERT_TRUE(platform::file_info(dir / "client/.quor_staging/big.tmp", info));
  EXPECT_EQ(info.size, whole.size());

  std::vector<std::size_t> offsets;
  for (std::size_t at = 0; at < whole.size(); at += kPiece) offsets.push_back(at);
  std::shuffle(offsets.begin(), offsets.end(), std::mt19937(7));
  const auto fill = [&](std::size_t first) {
    for (std::size_t i = first; i < offsets.size(); i += 2) {
      const std::size_t length = std::min(kPiece, whole.size() - offsets[i]);
      EXPECT_TRUE(staging.write_at("big.tmp", made, offsets[i], whole.data() + offsets[i], length));
    }
  };
  std::thread other(fill, 1);
  fill(0);
  other.join();
  ASSERT_TRUE(staging.sync_file("big.tmp", made));
  EXPECT_EQ(read_file(dir / "client/.quor_staging/big.tmp"), whole);
  std::string back(10, '\0');
  EXPECT_EQ(staging.read_at("big.tmp", made, whole.size() - 5, back.data(), back.size()), 5);

  // Only the file made is filled: never a folder, never a new file, never one put in its place.
  ASSERT_TRUE(platform::create_directory(dir / "client/.quor_staging/sub"));
  EXPECT_FALSE(staging.write_at("sub", made, 0, "x", 1));
  EXPECT_FALSE(staging.write_at("missing.tmp", made, 0, "x", 1));
  EXPECT_FALSE(platform::path_exists(dir / "client/.quor_staging/missing.tmp"));
  write_file(dir / "other", "theirs");
  ASSERT_TRUE(::MoveFileExW(fs::u8path(dir / "other").wstring().c_str(),
                            fs::u8path(dir / "client/.quor_staging/big.tmp").wstring().c_str(),
                            MOVEFILE_REPLACE_EXISTING));
  EXPECT_FALSE(staging.write_at("big.tmp", made, 0, "x", 1));
  EXPECT_EQ(staging.read_at("big.tmp", made, 0, back.data(), 1), -1);
  platform::HeldFile held;
  EXPECT_FALSE(held.open(staging, "big.tmp", made));
  EXPECT_EQ(read_file(dir / "client/.quor_staging/big.tmp"), "theirs");

  // The file checked is the file moved, into a folder made level by level.
  ASSERT_TRUE(staging.create_file("new.tmp", 3, made));
  ASSERT_TRUE(staging.write_at("new.tmp", made, 0, "new", 3));
  ASSERT_TRUE(held.open(staging, "new.tmp", made));
  platform::HeldFolder maps;
  ASSERT_TRUE(maps.open_inside(client, "maps/high", true));
  write_file(dir / "client/maps/high/castle.map", "old");
  ASSERT_TRUE(::SetFileAttributesW(fs::u8path(dir / "client/maps/high/castle.map").wstring().c_str(),
                                   FILE_ATTRIBUTE_READONLY));
  std::uint32_t error = 0;
  ASSERT_TRUE(held.move_to(maps, "castle.map", &error)) << error;
  ASSERT_TRUE(held.info(info));
  EXPECT_EQ(info.size, 3u);
  held.close();
  EXPECT_EQ(read_file(dir / "client/maps/high/castle.map"), "new");
  EXPECT_FALSE(platform::path_exists(dir / "client/.quor_staging/new.tmp"));
}

// A move to a free name never replaces anything, a read-only file no more than another: whatever
// has the name stays as it was, and the file stays where it was.
TEST(Win32HeldFile, AMoveToAFreeNameLeavesWhateverHasTheName) {
  enum class Occupant { nothing, file, read_only_file, folder };
  for (const Occupant occupant :
       {Occupant::nothing, Occupant::file, Occupant::read_only_file, Occupant::folder}) {
    SCOPED_TRACE(static_cast<int>(occupant));
    TempDir dir;
    ASSERT_TRUE(platform::create_directory(dir / "client"));
    ASSERT_TRUE(platform::create_directory(dir / "staging"));
    const std::string target = dir / "client/setting.ini";
    if (occupant == Occupant::file || occupant == Occupant::read_only_file) {
      write_file(target, "theirs");
    }
    if (occupant == Occupant::read_only_file) {
      ASSERT_TRUE(::SetFileAttributesW(fs::u8path(target).wstring().c_str(),
                                       FILE_ATTRIBUTE_READONLY));
    }
    if (occupant == Occupant::folder) {
      ASSERT_TRUE(platform::create_directory(target));
    }
    platform::HeldFolder client, staging;
    ASSERT_TRUE(client.open(dir / "client"));
    ASSERT_TRUE(staging.open(dir / "staging"));
    platform::FileIdentity made;
    ASSERT_TRUE(staging.create_file("s.tmp", 3, made));
    ASSERT_TRUE(staging.write_at("s.tmp", made, 0, "new", 3));
    platform::HeldFile held;
    ASSERT_TRUE(held.open(staging, "s.tmp", made));
    bool name_taken = true;
    std::uint32_t error = 0;
    const bool moved = held.move_to_free_name(client, "setting.ini", name_taken, &error);
    if (occupant == Occupant::nothing) {
      ASSERT_TRUE(moved) << error;
      EXPECT_FALSE(name_taken);
      held.close();
      EXPECT_EQ(read_file(target), "new");
      EXPECT_FALSE(platform::path_exists(dir / "staging/s.tmp"));
      continue;
    }
    EXPECT_FALSE(moved);
    EXPECT_TRUE(name_taken) << error;
    platform::FileInfo info;
    ASSERT_TRUE(platform::file_info(target, info));
    EXPECT_EQ(info.is_directory, occupant == Occupant::folder);
    if (occupant != Occupant::folder) {
      EXPECT_EQ(read_file(target), "theirs");
    }
    if (occupant == Occupant::read_only_file) {
      EXPECT_TRUE(::GetFileAttributesW(fs::u8path(target).wstring().c_str()) &
                  FILE_ATTRIBUTE_READONLY);
    }
    EXPECT_TRUE(held.remove());
    held.close();
    EXPECT_FALSE(platform::path_exists(dir / "staging/s.tmp"));
  }
}

TEST(Win32FileWriter, CreatesAFreshFileOverAReadOnlyOneButNeverOverAFolder) {
  TempDir dir;
  write_file(dir / "setting.ini", "old");
  const std::wstring wide = fs::u8path(dir / "setting.ini").wstring();
  ASSERT_TRUE(::SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_READONLY));
  platform::FileWriter writer;
  ASSERT_TRUE(writer.open(dir / "setting.ini"));
  ASSERT_TRUE(writer.write("fresh", 5));
  ASSERT_TRUE(writer.sync_and_close());
  EXPECT_EQ(read_file(dir / "setting.ini"), "fresh");

  ASSERT_TRUE(platform::create_directory(dir / "data"));
  EXPECT_FALSE(writer.open(dir / "data"));
  platform::FileInfo info;
  EXPECT_TRUE(platform::file_info(dir / "data", info) && info.is_directory);
}

// What a launcher's self-update asks before it downloads anything: the copy goes beside the file
// and is moved over it, so a read-only file, or anything but a plain file, is never replaced; the
// running program's own file is, and so is a file another program holds for a moment.
TEST(Win32ReplaceRights, OnlyAPlainFileThatMayBeChangedIsReplaceable) {
  TempDir dir;
  write_file(dir / "Quor_Launcher.exe", "launcher");
  write_file(dir / "read-only.exe", "launcher");
  ASSERT_TRUE(::SetFileAttributesW(fs::u8path(dir / "read-only.exe").wstring().c_str(),
                                   FILE_ATTRIBUTE_READONLY));
  write_file(dir / "held.exe", "launcher");
  const HANDLE held = ::CreateFileW(fs::u8path(dir / "held.exe").wstring().c_str(), GENERIC_READ,
                                    0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(platform::create_directory(dir / "folder.exe"));
  const struct {
    const char* name;
    std::string path;
    bool replaceable;
  } cases[] = {
      {"a plain file in the player's folder", dir / "Quor_Launcher.exe", true},
      {"the same with \\ separators", fs::u8path(dir / "Quor_Launcher.exe").make_preferred().u8string(), true},
      {"the program that runs now", self(), true},
      {"a file another program holds without sharing", dir / "held.exe", true},
      {"a read-only file", dir / "read-only.exe", false},
      {"a folder", dir / "folder.exe", false},
      {"no such file", dir / "missing.exe", false},
      {"in no such folder", dir / "missing/Quor_Launcher.exe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::can_replace_file(c.path), c.replaceable) << c.name;
  ::CloseHandle(held);
  EXPECT_EQ(platform::package_owning_file(dir / "Quor_Launcher.exe"), "")
      << "Windows keeps no record of packages' files";
}

// ---- Reparse points ------------------------------------------------------------------------------

// A directory junction at `link` leading to `target`, made the way mklink /J makes one.
bool make_junction(const std::string& link, const std::string& target) {
  const std::wstring link_wide = fs::u8path(link).wstring();
  if (!::CreateDirectoryW(link_wide.c_str(), nullptr)) return false;
  const std::wstring substitute = L"\\??\\" + fs::absolute(fs::u8path(target)).wstring();
  const std::wstring print = fs::absolute(fs::u8path(target)).wstring();
  std::vector<unsigned char> buffer(16 + (substitute.size() + print.size() + 2) * 2);
  auto* header = reinterpret_cast<unsigned short*>(buffer.data());
  auto* tag = reinterpret_cast<DWORD*>(buffer.data());
  *tag = IO_REPARSE_TAG_MOUNT_POINT;
  header[2] = static_cast<unsigned short>(buffer.size() - 8);  // ReparseDataLength
  header[4] = 0;                                               // SubstituteNameOffset
  header[5] = static_cast<unsigned short>(substitute.size() * 2);
  header[6] = static_cast<unsigned short>(substitute.size() * 2 + 2);  // PrintNameOffset
  header[7] = static_cast<unsigned short>(print.size() * 2);
  auto* names = reinterpret_cast<wchar_t*>(buffer.data() + 16);
  std::copy(substitute.begin(), substitute.end(), names);
  std::copy(print.begin(), print.end(), names + substitute.size() + 1);
  const HANDLE handle = ::CreateFileW(link_wide.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                      nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  DWORD returned = 0;
  const bool made = ::DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, buffer.data(),
                                      static_cast<DWORD>(buffer.size()), nullptr, 0, &returned,
                                      nullptr);
  ::CloseHandle(handle);
  // Wine answers some of these calls with success and makes nothing: believe only the result.
  const DWORD attributes = ::GetFileAttributesW(link_wide.c_str());
  return made && attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// A client whose staging folder holds a file and a folder link to a folder outside it:
// <root>/client/.quor_staging/{a.tmp, data -> <root>/outside}, <root>/outside/secret.txt. Made with
// a junction where the system makes them; under Wine, which cannot make one from inside yet, the
// host fixture lays it out with a Unix folder link (QUOR_HOST_LINK_FIXTURE, see CMakeLists.txt),
// which Wine presents as a reparse point: its tree `host_tree` ("reading" for the tests that only
// read it, "removing" for the one that removes the staging folder). Returns the root, empty when
// neither is there.
std::string client_with_folder_link(const TempDir& dir, const char* host_tree = "reading") {
  write_file(dir / "client/.quor_staging/a.tmp", "staged");
  write_file(dir / "outside/secret.txt", "not the launcher's");
  if (make_junction(dir / "client/.quor_staging/data", dir / "outside")) return dir.path();
  const char* fixture = std::getenv("QUOR_HOST_LINK_FIXTURE");
  return fixture != nullptr ? std::string(fixture) + "/" + host_tree : "";
}

// A link planted where the client has a folder is no folder of ours: it is not taken for a
// folder, no folder is reached through it, and removing the staging folder removes the link alone,
// never what it leads to.
TEST(Win32ReparsePoints, AFolderLinkIsNeverFollowed) {
  TempDir dir;
  const std::string root = client_with_folder_link(dir, "removing");
  ASSERT_FALSE(root.empty()) << "no folder link could be made here";
  const std::string link = root + "/client/.quor_staging/data";
  EXPECT_TRUE(platform::is_symbolic_link(link));
  platform::FileInfo info;
  ASSERT_TRUE(platform::file_info(link, info));
  EXPECT_FALSE(info.is_directory);
  EXPECT_FALSE(info.is_regular);

  platform::HeldFolder client;
  ASSERT_TRUE(client.open(root + "/client"));
  platform::HeldFolder through;
  std::uint32_t error = 0;
  EXPECT_FALSE(through.open_inside(client, ".quor_staging/data", true, false, &error));
  EXPECT_NE(error, 0u);
  EXPECT_FALSE(through.open_inside(client, ".quor_staging/data/deeper", true, false, &error));
  EXPECT_FALSE(platform::path_exists(root + "/outside/deeper")) << "nothing made through the link";

  const bool removed = client.remove(".quor_staging");
  EXPECT_FALSE(platform::path_exists(root + "/client/.quor_staging/a.tmp"));
  EXPECT_EQ(read_file(root + "/outside/secret.txt"), "not the launcher's");
  // Windows removes a junction like an empty folder; Wine 8 cannot remove a Unix folder link
  // from inside at all, so there the link stays, still never followed, and the removal says so.
  EXPECT_EQ(removed, !platform::path_exists(root + "/client/.quor_staging"));
  if (root == dir.path()) {
    EXPECT_TRUE(removed);
  }
}

// ---- Files in a folder other users may write to --------------------------------------------------

// Only the file below the folder is read: never through a folder link inside it, never above or
// beside it, never a folder; the folder itself may be reached through a link.
TEST(Win32ReadFileInside, ReadsOnlyAPlainFileBelowTheFolder) {
  TempDir dir;
  const std::string root = client_with_folder_link(dir);
  ASSERT_FALSE(root.empty()) << "no folder link could be made here";
  const std::string client = root + "/client";
  struct Case {
    std::string folder, relative;
    bool read;
  };
  const Case cases[] = {
      {client, ".quor_staging/a.tmp", true},
      {client, ".quor_staging\\a.tmp", true},
      {client + "/.quor_staging/data", "secret.txt", true},  // the folder itself through a link
      {client, ".quor_staging/data/secret.txt", false},
      {client, ".quor_staging/../.quor_staging/a.tmp", false},
      {client, "./.quor_staging/a.tmp", false},
      {client, ".quor_staging//a.tmp", false},
      {client, ".quor_staging/a.tmp:stream", false},
      {client, ".quor_staging", false},
      {client, "missing.ini", false},
      {"", ".quor_staging/a.tmp", false},
  };
  for (const Case& c : cases) {
    std::string bytes = "untouched";
    std::uint32_t mode = 0;
    EXPECT_EQ(platform::read_file_inside(c.folder, c.relative, bytes, 100, &mode), c.read)
        << c.folder << " " << c.relative;
    if (c.read) {
      EXPECT_NE(bytes, "untouched");
      EXPECT_EQ(mode, 0644u) << "no modes on Windows: those of a file its owner may write";
    } else {
      EXPECT_EQ(bytes, "untouched") << c.relative;
    }
  }
  std::string bytes;
  EXPECT_FALSE(platform::read_file_inside(client, ".quor_staging/a.tmp", bytes, 5)) << "too big";
}

// From the check of each folder to the read of the file, no folder of the path can be moved away
// and replaced (by a link, say): the read gets the file below the folders that were checked.
TEST(Win32ReadFileInside, NoFolderOfThePathCanBeSwappedDuringTheRead) {
  TempDir dir;
  write_file(dir / "client/dxvk/d3d9.dll", "dxvk's library");
  write_file(dir / "elsewhere/d3d9.dll", "a file of the player's");
  bool swapped = false;
  platform::testing::set_io_hook([&](platform::testing::IoOperation operation,
                                     const std::string&) {
    if (operation == platform::testing::IoOperation::open_for_read) {
      swapped = ::MoveFileW(fs::u8path(dir / "client/dxvk").wstring().c_str(),
                            fs::u8path(dir / "moved").wstring().c_str()) &&
                ::MoveFileW(fs::u8path(dir / "elsewhere").wstring().c_str(),
                            fs::u8path(dir / "client/dxvk").wstring().c_str());
    }
    return 0;
  });
  std::string bytes;
  const bool read = platform::read_file_inside(dir / "client", "dxvk/d3d9.dll", bytes, 100);
  platform::testing::set_io_hook({});
  EXPECT_FALSE(swapped);
  EXPECT_TRUE(read);
  EXPECT_EQ(bytes, "dxvk's library");
}

// Windows has no modes: a replacement given one is written all the same (a settings save keeps
// working), with the rights of its folder.
TEST(Win32AtomicWrite, AModeForTheReplacementChangesNothing) {
  TempDir dir;
  write_file(dir / "setting.ini", "old");
  ASSERT_TRUE(platform::write_file_atomically(dir / "setting.ini", "new", 0600));
  EXPECT_EQ(read_file(dir / "setting.ini"), "new");
  platform::FileWriter writer;
  EXPECT_FALSE(writer.set_mode(0600)) << "no file open";
  ASSERT_TRUE(writer.open(dir / "fresh.bin"));
  EXPECT_TRUE(writer.set_mode(04755));
  EXPECT_TRUE(writer.sync_and_close());
}

// Folders are compared as Windows' file system sees them: by identity, so every spelling of the
// folder (other letter case, a short name, through a link) matches, and ".." is taken away by name
// before any link is followed, as Windows reads a path. The entry itself is never resolved.
TEST(Win32IsInsideFolder, ComparesFoldersByIdentityIgnoringLetterCase) {
  TempDir dir;
  const std::string root = client_with_folder_link(dir);
  ASSERT_FALSE(root.empty()) << "no folder link could be made here";
  write_file(dir / "a long client folder/data/x.pak", "x");
  ASSERT_TRUE(platform::create_directory(dir / "client-old"));
  std::vector<wchar_t> short_name(32768);
  const DWORD length = ::GetShortPathNameW(
      fs::u8path(dir / "a long client folder").wstring().c_str(), short_name.data(),
      static_cast<DWORD>(short_name.size()));
  ASSERT_GT(length, 0u);
  const std::string short_folder = fs::path(std::wstring(short_name.data(), length)).u8string();
  const std::string client = dir / "a long client folder";
  struct Case {
    std::string path, folder;
    bool inside;
  };
  const Case cases[] = {
      {client + "/engine.exe", client, true},
      {dir / "A LONG CLIENT FOLDER/ENGINE.EXE", client, true},
      {client + "/engine.exe", dir / "A Long Client Folder/", true},
      {short_folder + "/data/x.pak", client, true},
      {client + "/engine.exe", short_folder, true},
      {client + "/gone/deep/engine.exe", client, true},  // its folders since removed
      {client + "/gone/../../engine.exe", client, false},
      {dir / "client-old/engine.exe", client, false},
      {dir / "engine.exe", client, false},
      {"", client, false},
      {client + "/data/x.pak", client + "/data/x.pak", false},  // not a folder
      {root + "/client/.quor_staging/data/secret.txt", root + "/outside", true},
      {root + "/client/.quor_staging/data/secret.txt", root + "/client", false},
      // ".." by name: the folder holding the link, not the parent of where it leads.
      {root + "/client/.quor_staging/data/../a.tmp", root + "/client", true},
      {root + "/client/.quor_staging/data", root + "/client", true},  // the link itself
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::is_inside_folder(c.path, c.folder), c.inside) << c.path << " in "
                                                                       << c.folder;
  }
}

// Under Wine two folders whose names differ only in letter case can stand side by side (the host
// made them): by identity they stay two folders.
TEST(Win32IsInsideFolder, TwoFoldersThatDifferInLetterCaseStayTwo) {
  const char* fixture = std::getenv("QUOR_HOST_LINK_FIXTURE");
  if (fixture == nullptr || !platform::path_exists(std::string(fixture) + "/gr/client")) {
    GTEST_SKIP() << "Windows itself keeps no such pair in one folder";
  }
  const std::string root = fixture;
  EXPECT_TRUE(platform::is_inside_folder(root + "/GR/client/engine.exe", root + "/GR/client"));
  EXPECT_FALSE(platform::is_inside_folder(root + "/GR/client/engine.exe", root + "/gr/client"));
}

// ---- Folder lock -------------------------------------------------------------------------------

struct LockHolder {
  std::string held, release;
  std::uint32_t pid = 0;
};

// Another process of ours holding a lock: `word` is "hold-lock" (a folder) or "hold-file-lock".
LockHolder start_holder(const TempDir& dir, const std::string& folder, const std::string& name,
                        const std::string& word = "hold-lock") {
  LockHolder holder{dir / (name + ".held"), dir / (name + ".release")};
  EXPECT_TRUE(platform::spawn_detached({self(), word, folder, holder.held, holder.release}, "",
                                       &holder.pid));
  EXPECT_TRUE(wait_for_file(holder.held)) << "the helper never took the lock";
  return holder;
}

// Another launcher process holding the folder makes us wait, then give up; every name of the
// folder meets the same lock; when the holder lets go, we get it.
TEST(Win32FolderLock, AnotherProcessHoldingTheFolderIsMetUnderEveryName) {
  TempDir dir;
  const std::string folder = dir / "client";
  const LockHolder holder = start_holder(dir, folder, "first");

  platform::FolderLock lock;
  for (const std::string& name : {folder, dir / "CLIENT", dir / "client/", dir / "./client/."}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lock.acquire(name, 300), platform::FolderLock::Outcome::busy) << name;
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250)) << name;
  }
  write_file(holder.release, "go");
  EXPECT_EQ(lock.acquire(folder, 30000), platform::FolderLock::Outcome::acquired);
  lock.release();
  EXPECT_TRUE(platform::wait_for_process_exit(holder.pid, 30000));
}

void kill_holder(const LockHolder& holder) {
  const HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, holder.pid);
  ASSERT_NE(process, nullptr);
  ASSERT_TRUE(::TerminateProcess(process, 1));
  ::WaitForSingleObject(process, 30000);
  ::CloseHandle(process);
}

// A holder that dies without letting go (killed, crashed) leaves the folder free at once.
TEST(Win32FolderLock, AKilledHolderLeavesTheFolderFree) {
  TempDir dir;
  const std::string folder = dir / "client";
  const LockHolder holder = start_holder(dir, folder, "doomed");
  kill_holder(holder);
  platform::FolderLock lock;
  EXPECT_EQ(lock.acquire(folder, 5000), platform::FolderLock::Outcome::acquired);
}

using LockOutcome = platform::FolderLock::Outcome;

// A mutex is granted again to the thread that holds it; a second lock object on that thread must
// still find the folder busy, by every name, and free once the first lets go.
TEST(Win32FolderLock, ASecondLockOnTheSameThreadFindsTheFolderBusy) {
  TempDir dir;
  platform::FolderLock first;
  ASSERT_EQ(first.acquire(dir / "client", 0), LockOutcome::acquired);
  EXPECT_EQ(platform::FolderLock().acquire(dir / "client", 200), LockOutcome::busy);
  EXPECT_EQ(platform::FolderLock().acquire(dir / "CLIENT/", 0), LockOutcome::busy);
  first.release();
  EXPECT_EQ(platform::FolderLock().acquire(dir / "client", 0), LockOutcome::acquired);
}

// A folder moved away and made again while its lock was waited for: what the path names now is
// what the caller will work on, so that is the folder locked; the moved one is left free.
TEST(Win32FolderLock, AFolderReplacedWhileItsLockWasWaitedForIsLockedAnew) {
  TempDir dir;
  const std::string folder = dir / "client";
  const std::string moved = dir / "client.old";
  ASSERT_TRUE(platform::create_directory(folder));
  bool replaced = false;
  platform::testing::set_io_hook([&](platform::testing::IoOperation operation,
                                     const std::string& path) {
    if (operation == platform::testing::IoOperation::lock && path == folder && !replaced) {
      replaced = ::MoveFileW(fs::u8path(folder).wstring().c_str(),
                             fs::u8path(moved).wstring().c_str()) &&
                 platform::create_directory(folder);
    }
    return 0;
  });
  platform::FolderLock mine;
  const LockOutcome outcome = mine.acquire(folder, 1000);
  platform::testing::set_io_hook({});
  ASSERT_TRUE(replaced);
  EXPECT_EQ(outcome, LockOutcome::acquired);
  EXPECT_EQ(platform::FolderLock().acquire(folder, 0), LockOutcome::busy) << "the new folder";
  EXPECT_EQ(platform::FolderLock().acquire(moved, 0), LockOutcome::acquired) << "the moved one";
}

// A lock call that fails for any reason but another holder is never taken as held.
TEST(Win32Locks, ALockCallThatFailsIsNeverTakenAsHeld) {
  TempDir dir;
  platform::testing::set_io_hook([](platform::testing::IoOperation operation, const std::string&) {
    return operation == platform::testing::IoOperation::lock ? ENOLCK : 0;
  });
  const LockOutcome folder = platform::FolderLock().acquire(dir / "client", 1000);
  const LockOutcome file = platform::FileLock().acquire(dir / "client.lock", 1000);
  platform::testing::set_io_hook({});
  EXPECT_EQ(folder, LockOutcome::unavailable);
  EXPECT_EQ(file, LockOutcome::unavailable);
}

// ---- Lock file ---------------------------------------------------------------------------------

// Another launcher process holding the lock file (LockFileEx) makes us wait, then give up; when it
// lets go we get it, and a killed holder leaves it free. A second lock object of ours is met too.
TEST(Win32FileLock, AnotherProcessHoldingTheLockFileIsMet) {
  TempDir dir;
  const std::string path = dir / "client.lock";
  const LockHolder holder = start_holder(dir, path, "first", "hold-file-lock");
  EXPECT_EQ(read_file(path), "") << "the lock file stays empty";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(platform::FileLock().acquire(path, 300), LockOutcome::busy);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  write_file(holder.release, "go");
  platform::FileLock mine;
  EXPECT_EQ(mine.acquire(path, 30000), LockOutcome::acquired);
  EXPECT_EQ(platform::FileLock().acquire(path, 100), LockOutcome::busy) << "held by us now";
  mine.release();
  EXPECT_TRUE(platform::wait_for_process_exit(holder.pid, 30000));

  const LockHolder doomed = start_holder(dir, path, "doomed", "hold-file-lock");
  kill_holder(doomed);
  EXPECT_EQ(platform::FileLock().acquire(path, 5000), LockOutcome::acquired);
}

// Only a plain file is a lock file: a folder, a folder link or a missing folder make the lock
// unavailable, and nothing is made where a link leads.
TEST(Win32FileLock, AnythingButAPlainFileIsRefused) {
  TempDir dir;
  ASSERT_TRUE(platform::create_directory(dir / "a-folder.lock"));
  EXPECT_EQ(platform::FileLock().acquire(dir / "a-folder.lock", 0), LockOutcome::unavailable);
  EXPECT_EQ(platform::FileLock().acquire(dir / "no/such/folder.lock", 0),
            LockOutcome::unavailable);
  const std::string root = client_with_folder_link(dir);
  ASSERT_FALSE(root.empty()) << "no folder link could be made here";
  EXPECT_EQ(platform::FileLock().acquire(root + "/client/.quor_staging/data", 0),
            LockOutcome::unavailable);
  EXPECT_FALSE(platform::path_exists(root + "/outside/data"));
}

// While a launcher holds or waits for the lock file, its name stays on the file it locked: one
// moved away and replaced at the lock call leaves the file the path names locked.
TEST(Win32FileLock, ThePathNamesTheLockedFile) {
  TempDir dir;
  const std::string path = dir / "client.lock";
  const std::string moved = dir / "client.lock.old";
  bool tried = false;
  platform::testing::set_io_hook([&](platform::testing::IoOperation operation,
                                     const std::string& at) {
    if (operation == platform::testing::IoOperation::lock && at == path && !tried) {
      tried = true;
      if (::MoveFileW(fs::u8path(path).wstring().c_str(), fs::u8path(moved).wstring().c_str())) {
        write_file(path, "");
      }
    }
    return 0;
  });
  platform::FileLock mine;
  const LockOutcome outcome = mine.acquire(path, 1000);
  platform::testing::set_io_hook({});
  ASSERT_TRUE(tried);
  EXPECT_EQ(outcome, LockOutcome::acquired);
  EXPECT_EQ(platform::FileLock().acquire(path, 0), LockOutcome::busy);
  if (platform::path_exists(moved)) {
    EXPECT_EQ(platform::FileLock().acquire(moved, 0), LockOutcome::acquired);
  }
}

// ---- Child programs ----------------------------------------------------------------------------

// The game's exit code arrives whole: 0xC0000135 (a DLL missing) is not cut to its low byte.
TEST(Win32ChildProcess, ExitCodesArriveWhole) {
  for (const std::uint32_t code : {0u, 1u, 0xC0000135u, 0x35u}) {
    platform::ChildStart start;
    start.argv = {self(), "exit-with", std::to_string(code)};
    start.environment = platform::environment_entries();
    platform::ChildProcess child;
    ASSERT_EQ(platform::start_child(start, child), 0);
    int status = -1;
    ASSERT_EQ(platform::wait_child(child, 60000, status), platform::ChildWait::ended);
    EXPECT_EQ(static_cast<std::uint32_t>(status), code);
  }
}

// The game starts in its folder with the environment it is given, __COMPAT_LAYER included, and
// its output lands in the log file.
TEST(Win32ChildProcess, StartsInItsFolderWithItsEnvironment) {
  TempDir dir;
  ASSERT_TRUE(platform::create_directory(dir / "client"));
  platform::ChildStart start;
  start.argv = {self(), "report", dir / "report.txt"};
  start.working_dir = dir / "client";
  start.environment = platform::environment_entries();
  start.environment.push_back("__COMPAT_LAYER=RunAsInvoker");
  start.output_path = dir / "game_output.log";
  platform::ChildProcess child;
  ASSERT_EQ(platform::start_child(start, child), 0);
  int status = -1;
  ASSERT_EQ(platform::wait_child(child, 60000, status), platform::ChildWait::ended);
  EXPECT_EQ(status, 0);
  const std::string report = read_file(dir / "report.txt");
  EXPECT_EQ(report, platform::canonical_path(dir / "client") + "\nRunAsInvoker");
  EXPECT_TRUE(platform::path_exists(dir / "game_output.log"));
}

TEST(Win32ChildProcess, AProgramThatCannotStartGivesWindowsErrorNumber) {
  TempDir dir;
  write_file(dir / "engine.exe", "MZ but nothing after it");
  platform::ChildStart start;
  platform::ChildProcess child;
  start.argv = {dir / "missing.exe"};
  EXPECT_EQ(platform::start_child(start, child), ERROR_FILE_NOT_FOUND);
  start.argv = {dir / "engine.exe"};
  EXPECT_NE(platform::start_child(start, child), 0);
}

// The running-game guard sees a process by its full image path.
TEST(Win32Processes, ListsAChildByItsImagePath) {
  TempDir dir;
  const LockHolder holder = start_holder(dir, dir / "client", "listed");
  bool found = false;
  for (const platform::ProcessEntry& process : platform::list_processes()) {
    if (process.pid != holder.pid) continue;
    found = true;
    EXPECT_EQ(fs::u8path(process.executable), fs::u8path(self()));
  }
  EXPECT_TRUE(found);
  write_file(holder.release, "go");
  EXPECT_TRUE(platform::wait_for_process_exit(holder.pid, 30000));
}

// A staging folder is kept from run to run: what it holds counts only as the plain files it
// shows. A second name of a file elsewhere, and (under Wine, which shows a Unix link to a file as
// that file) a link, are not files of the folder's own.
TEST(Win32HeldFolder, OnlyTheFolderOwnPlainFilesAreFiles) {
  TempDir dir;
  write_file(dir / "staging/own.tmp", "own");
  write_file(dir / "outside/victim", "precious");
  ASSERT_TRUE(::CreateHardLinkW(fs::u8path(dir / "staging/second.tmp").wstring().c_str(),
                                fs::u8path(dir / "outside/victim").wstring().c_str(), nullptr));
  ASSERT_TRUE(platform::create_directory(dir / "staging/sub"));
  const char* fixture = std::getenv("QUOR_HOST_LINK_FIXTURE");
  const std::string linked_root = fixture != nullptr ? std::string(fixture) + "/reading" : "";

  platform::HeldFolder staging;
  ASSERT_TRUE(staging.open(dir / "staging"));
  std::vector<platform::FolderEntry> entries;
  ASSERT_TRUE(staging.list(entries));
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "own.tmp");
  EXPECT_EQ(entries[0].kind, platform::EntryKind::file);
  EXPECT_EQ(entries[0].size, 3u);
  EXPECT_TRUE(entries[0].private_to_user);
  EXPECT_EQ(entries[1].name, "second.tmp");
  EXPECT_FALSE(entries[1].private_to_user) << "a write would reach outside/victim";
  platform::FileIdentity identity;
  EXPECT_FALSE(staging.identify_file("second.tmp", identity));
  EXPECT_EQ(entries[2].kind, platform::EntryKind::folder);

  platform::FolderEntry entry;
  ASSERT_TRUE(staging.entry("own.tmp", entry));
  EXPECT_EQ(entry.kind, platform::EntryKind::file);
  EXPECT_TRUE(entry.private_to_user);
  EXPECT_TRUE(staging.identify_file("own.tmp", identity));
  // A reader of the very file it opened takes a second name too: nothing is written through it.
  platform::HeldFile held;
  EXPECT_TRUE(held.open_plain(staging, "own.tmp"));
  EXPECT_TRUE(held.open_plain(staging, "second.tmp"));
  EXPECT_FALSE(held.open_plain(staging, "sub"));
  EXPECT_FALSE(held.open_plain(staging, "missing.tmp"));
  held.close();
  EXPECT_TRUE(staging.remove("sub"));
  EXPECT_TRUE(staging.remove("second.tmp"));
  EXPECT_EQ(read_file(dir / "outside/victim"), "precious");
  if (!linked_root.empty()) {
    // The host's tree holds a Unix link to outside/secret.txt at .quor_staging/b.tmp.
    platform::HeldFolder linked;
    ASSERT_TRUE(linked.open(linked_root + "/client/.quor_staging"));
    ASSERT_TRUE(linked.entry("b.tmp", entry));
    EXPECT_EQ(entry.kind, platform::EntryKind::other);
    EXPECT_FALSE(linked.identify_file("b.tmp", identity));
    EXPECT_FALSE(held.open_plain(linked, "b.tmp"));
    EXPECT_TRUE(held.open_plain(linked, "a.tmp"));
    held.close();
    ASSERT_TRUE(linked.list(entries));
    for (const auto& listed : entries) {
      EXPECT_EQ(listed.kind == platform::EntryKind::file, listed.name == "a.tmp") << listed.name;
    }
  }
}

// What a check reads of a client folder: a plain file of the folder itself, whatever other
// program has it open, never a folder link nor (under Wine, which shows a Unix link to a file as
// that file) a file link; and one that another program holds without sharing is said to be in
// use, not taken for a file with other bytes.
TEST(Win32HeldFolder, FilesAreReadOnlyWhenTheyArePlainFilesOfTheFolderItself) {
  TempDir dir;
  write_file(dir / "client/data/a.bin", "the release's bytes");
  platform::HeldFolder client;
  platform::HeldFolder data;
  ASSERT_TRUE(client.open(dir / "client"));
  ASSERT_TRUE(data.open_inside(client, "data", false));
  platform::FileInfo looked_at;
  ASSERT_TRUE(data.file_info("a.bin", looked_at));
  EXPECT_TRUE(looked_at.is_regular);
  EXPECT_EQ(looked_at.size, 19u);
  platform::FileInfo by_path;
  ASSERT_TRUE(platform::file_info(dir / "client/data/a.bin", by_path));
  EXPECT_EQ(looked_at.mtime, by_path.mtime);
  platform::FileReader reader;
  ASSERT_TRUE(reader.open(data, "a.bin"));
  char bytes[64] = {};
  EXPECT_EQ(reader.read_at(4, bytes, sizeof bytes), 15);
  EXPECT_EQ(std::string(bytes, 15), "release's bytes");
  platform::FileInfo opened;
  ASSERT_TRUE(reader.info(opened));
  EXPECT_EQ(opened.size, 19u);
  EXPECT_EQ(opened.mtime, by_path.mtime) << "a stamp made from a read must match a look";
  reader.close();
  EXPECT_FALSE(reader.open(data, "missing"));
  EXPECT_EQ(reader.failure(), platform::ReadFailure::missing);
  EXPECT_FALSE(data.file_info("missing", looked_at));
  EXPECT_FALSE(reader.open(client, "data"));
  EXPECT_EQ(reader.failure(), platform::ReadFailure::not_plain);

  const char* fixture = std::getenv("QUOR_HOST_LINK_FIXTURE");
  if (fixture != nullptr) {
    // The host's tree: .quor_staging/data -> outside, .quor_staging/b.tmp -> outside/secret.txt.
    platform::HeldFolder staging;
    ASSERT_TRUE(staging.open(std::string(fixture) + "/reading/client/.quor_staging"));
    platform::FileInfo link;
    ASSERT_TRUE(staging.file_info("data", link));
    EXPECT_FALSE(link.is_directory);
    EXPECT_FALSE(link.is_regular);
    EXPECT_FALSE(reader.open(staging, "b.tmp"));
    EXPECT_EQ(reader.failure(), platform::ReadFailure::not_plain);
    EXPECT_TRUE(reader.open(staging, "a.tmp"));
  }

  const std::string held = dir / "held";
  const std::string release = dir / "release";
  platform::ChildProcess holder;
  platform::ChildStart start;
  start.argv = {self(), "hold-file-open", dir / "client/data/a.bin", held, release};
  start.environment = platform::environment_entries();
  ASSERT_EQ(platform::start_child(start, holder), 0);
  ASSERT_TRUE(wait_for_file(held));
  EXPECT_FALSE(reader.open(data, "a.bin"));
  EXPECT_EQ(reader.failure(), platform::ReadFailure::in_use);
  EXPECT_TRUE(data.file_info("a.bin", looked_at)) << "its size and time are there to see";
  EXPECT_EQ(looked_at.size, 19u);
  write_file(release, "go");
  int status = -1;
  EXPECT_EQ(platform::wait_child(holder, 30000, status), platform::ChildWait::ended);
  EXPECT_EQ(status, 0);
}

// The launcher sits beside its game on Windows; the Windows folder is never a game's, however it
// is written, and a folder can take the game when a file of ours can be made there.
TEST(Win32GameFolders, BesideTheLauncherNeverTheWindowsFolder) {
  TempDir dir;
  EXPECT_EQ(platform::default_game_folder(dir.path(), "OSMARIND"), dir.path());
  EXPECT_FALSE(platform::path_exists(dir / "OSMARIND")) << "nothing is made for the game";

  wchar_t windows[MAX_PATH + 1] = {};
  const UINT length = ::GetSystemWindowsDirectoryW(windows, MAX_PATH);
  ASSERT_GT(length, 0u);
  std::string system = fs::path(std::wstring(windows, length)).u8string();
  std::string upper = system;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  const struct {
    std::string path;
    bool system;
  } cases[] = {
      {system, true},
      {system + "\\System32", true},
      {upper + "/system32/drivers", true},
      {system + "\\no such folder\\game", true},
      {upper + "\\NO SUCH FOLDER", true},  // not there yet: known by its name alone
      {system + "-not\\game", false},
      {dir.path(), false},
      {dir / "not made yet", false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::is_system_folder(c.path), c.system) << c.path;

  EXPECT_TRUE(platform::can_write_folder(dir.path()));
  EXPECT_FALSE(platform::can_write_folder(dir / "missing"));
  write_file(dir / "a file", "x");
  EXPECT_FALSE(platform::can_write_folder(dir / "a file"));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(fs::u8path(dir.path()))) {
    left.push_back(entry.path().filename().u8string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"a file"}) << "the probe leaves nothing behind";
}

TEST(Win32DataDir, IsQuorUnderLocalAppData) {
  const std::string folder = platform::data_dir();
  EXPECT_EQ(fs::u8path(folder).filename(), "Quor");
  EXPECT_EQ(fs::u8path(folder).parent_path().filename(), "Local") << folder;
  EXPECT_TRUE(platform::path_exists(folder));
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = quor::platform::program_arguments(argc, argv);
  if (args.size() >= 2 && args[1].rfind("--gtest", 0) != 0 && args[1].rfind("-", 0) != 0) {
    return run_helper(args);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
