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

// "report <file>": writes its current folder and the value of __COMPAT_LAYER to <file>.
int report(const std::string& file) {
  const char* layer = std::getenv("__COMPAT_LAYER");
  const std::string text = fs::current_path().u8string() + "\n" + (layer ? layer : "(unset)");
  return platform::write_file_atomically(file, text) ? 0 : 4;
}

int run_helper(const std::vector<std::string>& args) {
  if (args[1] == "hold-lock" && args.size() == 5) return hold_lock(args[2], args[3], args[4]);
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

// A staging file: made at its size, then filled in pieces at their offsets by two threads in a
// shuffled order; it ends up exactly the whole.
TEST(Win32StagedFile, FilledAtOffsetsByThreadsInAnyOrder) {
  TempDir dir;
  const std::string path = dir / ".quor_staging/data/big.pak.tmp";
  platform::create_directory(dir / ".quor_staging");
  platform::create_directory(dir / ".quor_staging/data");
  constexpr std::size_t kPiece = 65536;
  const std::string whole = test::fixture_content(37 * kPiece + 123, 9);
  ASSERT_TRUE(platform::create_file_of_size(path, whole.size()));
  platform::FileInfo info;
  ASSERT_TRUE(platform::file_info(path, info));
  EXPECT_EQ(info.size, whole.size());

  std::vector<std::size_t> offsets;
  for (std::size_t at = 0; at < whole.size(); at += kPiece) offsets.push_back(at);
  std::shuffle(offsets.begin(), offsets.end(), std::mt19937(7));
  const auto fill = [&](std::size_t first) {
    for (std::size_t i = first; i < offsets.size(); i += 2) {
      const std::size_t length = std::min(kPiece, whole.size() - offsets[i]);
      EXPECT_TRUE(platform::write_file_at(path, offsets[i], whole.data() + offsets[i], length));
    }
  };
  std::thread other(fill, 1);
  fill(0);
  other.join();
  ASSERT_TRUE(platform::sync_file(path));
  EXPECT_EQ(read_file(path), whole);
  // Only an existing plain file is filled: never a folder, never a new file.
  EXPECT_FALSE(platform::write_file_at(dir / ".quor_staging", 0, "x", 1));
  EXPECT_FALSE(platform::write_file_at(dir / "missing.tmp", 0, "x", 1));
  EXPECT_FALSE(platform::path_exists(dir / "missing.tmp"));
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
// which Wine presents as a reparse point. Returns the root, empty when neither is there.
std::string client_with_folder_link(const TempDir& dir) {
  write_file(dir / "client/.quor_staging/a.tmp", "staged");
  write_file(dir / "outside/secret.txt", "not the launcher's");
  if (make_junction(dir / "client/.quor_staging/data", dir / "outside")) return dir.path();
  const char* fixture = std::getenv("QUOR_HOST_LINK_FIXTURE");
  return fixture != nullptr ? fixture : "";
}

// A link planted where the client has a folder is no folder of ours: it is not taken for a
// folder, and removing the staging tree removes the link alone, never what it leads to.
TEST(Win32ReparsePoints, AFolderLinkIsNeverFollowed) {
  TempDir dir;
  const std::string root = client_with_folder_link(dir);
  ASSERT_FALSE(root.empty()) << "no folder link could be made here";
  const std::string link = root + "/client/.quor_staging/data";
  EXPECT_TRUE(platform::is_symbolic_link(link));
  platform::FileInfo info;
  ASSERT_TRUE(platform::file_info(link, info));
  EXPECT_FALSE(info.is_directory);
  EXPECT_FALSE(info.is_regular);

  platform::remove_tree(root + "/client/.quor_staging");
  EXPECT_FALSE(platform::path_exists(root + "/client/.quor_staging/a.tmp"));
  EXPECT_EQ(read_file(root + "/outside/secret.txt"), "not the launcher's");
  // Windows removes a junction like an empty folder; Wine 8 cannot remove a Unix folder link
  // from inside at all, so there the link stays, still never followed.
  if (root == dir.path()) {
    EXPECT_FALSE(platform::path_exists(root + "/client/.quor_staging"));
  }
}

// ---- Folder lock -------------------------------------------------------------------------------

struct LockHolder {
  std::string held, release;
  std::uint32_t pid = 0;
};

LockHolder start_holder(const TempDir& dir, const std::string& folder, const std::string& name) {
  LockHolder holder{dir / (name + ".held"), dir / (name + ".release")};
  EXPECT_TRUE(platform::spawn_detached({self(), "hold-lock", folder, holder.held, holder.release},
                                       "", &holder.pid));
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

// A holder that dies without letting go (killed, crashed) leaves the folder free at once.
TEST(Win32FolderLock, AKilledHolderLeavesTheFolderFree) {
  TempDir dir;
  const std::string folder = dir / "client";
  const LockHolder holder = start_holder(dir, folder, "doomed");
  const HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, holder.pid);
  ASSERT_NE(process, nullptr);
  ASSERT_TRUE(::TerminateProcess(process, 1));
  ::WaitForSingleObject(process, 30000);
  ::CloseHandle(process);
  platform::FolderLock lock;
  EXPECT_EQ(lock.acquire(folder, 5000), platform::FolderLock::Outcome::acquired);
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
