// The POSIX platform layer against real files, folders and processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <csignal>
#include <thread>
#include <utility>

#include "platform/platform.h"
#include "platform/posix/disk_space.h"
#include "platform/posix/system_folders.h"
#include "support/background_process.h"
#include "support/forked_run.h"
#include "support/process_runner.h"
#include "support/temp_dir.h"
#include "support/wine_style_lock.h"

namespace fs = std::filesystem;
using quor::test::file_exists;
using quor::test::run_process;
using quor::test::TempDir;
using quor::test::write_file;

namespace quor::platform {
namespace {

std::string contents(const std::string& path) { return quor::test::read_file(path); }

std::vector<std::string> folder_entries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The process group of `pid` from /proc (the fifth field of its stat line); empty when gone.
std::string process_group(std::uint32_t pid) {
  std::string stat;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  if (!quor::platform::read_file(path, stat, 1 << 16)) return {};
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string state, parent, group;
  fields >> state >> parent >> group;
  return group;
}

// Ends a detached program together with anything it started: they share its process group.
void kill_process(std::uint32_t pid) {
  const std::string group = process_group(pid);
  if (!group.empty()) run_process("/bin/kill", {"-9", "--", "-" + group});
  wait_for_process_exit(pid, 10000);
}

// Starts a copy of sleep under `path` for `seconds`; the copy makes its executable path ours.
std::uint32_t start_sleeper(const std::string& path, const std::vector<std::string>& args) {
  fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing);
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  std::uint32_t pid = 0;
  EXPECT_TRUE(spawn_detached(argv, "", &pid));
  return pid;
}

// ---- FILETIME and file metadata ----------------------------------------------------------------

TEST(FiletimeTest, ConvertsUnixTimesToWindowsFileTimes) {
  struct Case {
    std::int64_t seconds;
    std::uint32_t nanoseconds;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {0, 0, 116444736000000000ULL},                   // the Unix epoch
      {-11644473600LL, 0, 0ULL},                       // the FILETIME epoch, 1601-01-01
      {1704067200, 0, 133485408000000000ULL},          // 2024-01-01T00:00:00Z
      {1704067200, 123456789, 133485408001234567ULL},  // sub-100 ns digits are cut, not rounded
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filetime_from_unix(c.seconds, c.nanoseconds), c.expected) << c.seconds;
  }
}

TEST(FileInfoTest, ReportsSizeModificationTimeAndFolders) {
  TempDir dir;
  const std::string file = dir / "data.bin";
  write_file(file, std::string(1234, 'x'));
  ASSERT_EQ(run_process("/usr/bin/touch", {"-m", "-d", "@1704067200.123456789", file}).exit_code,
            0);

  FileInfo info;
  ASSERT_TRUE(file_info(file, info));
  EXPECT_FALSE(info.is_directory);
  EXPECT_EQ(info.size, 1234u);
  EXPECT_EQ(info.mtime, 133485408001234567ULL);

  ASSERT_TRUE(file_info(dir.path(), info));
  EXPECT_TRUE(info.is_directory);

  EXPECT_FALSE(file_info(dir / "missing", info));
  EXPECT_TRUE(path_exists(file));
  EXPECT_FALSE(path_exists(dir / "missing"));
}

TEST(FileInfoTest, FollowsSymbolicLinks) {
  TempDir dir;
  write_file(dir / "target", "12345");
  fs::create_symlink(dir / "target", dir / "link");
  FileInfo info;
  ASSERT_TRUE(file_info(dir / "link", info));
  EXPECT_EQ(info.size, 5u);
  fs::remove(dir / "target");
  EXPECT_FALSE(path_exists(dir / "link"));  // a dangling link is no file
}

TEST(FolderOpsTest, CreatesOneLevelAndDeletesFilesAndEmptyFolders) {
  TempDir dir;
  EXPECT_TRUE(create_directory(dir / "a"));
  EXPECT_FALSE(create_directory(dir / "a"));        // already there
  EXPECT_FALSE(create_directory(dir / "x/y"));      // only one level
  write_file(dir / "a/file", "1");
  EXPECT_FALSE(delete_file_or_empty_folder(dir / "a"));  // not empty
  EXPECT_TRUE(delete_file(dir / "a/file"));
  EXPECT_FALSE(delete_file(dir / "a/file"));
  EXPECT_TRUE(delete_file_or_empty_folder(dir / "a"));
  EXPECT_FALSE(path_exists(dir / "a"));
}

// ---- Folder and file locks --------------------------------------------------------------------

using LockOutcome = FolderLock::Outcome;

TEST(FolderLockTest, AnotherProcessHoldingTheFolderMakesUsWaitThenGiveUp) {
  TempDir dir;
  const std::string folder = dir / "client/nested";
  FolderLock mine;
  EXPECT_EQ(mine.acquire(folder, 0), LockOutcome::acquired) << "a missing folder is created";
  EXPECT_TRUE(fs::is_directory(folder));
  mine.release();

  // flock(1) in another process holds the folder; wait until it has it.
  quor::test::BackgroundProcess holder({"/usr/bin/flock", folder, "/bin/sleep", "60"});
  for (int i = 0; i < 500 && FolderLock().acquire(folder, 0) != LockOutcome::busy; ++i) {
    ::usleep(10000);
  }
  FolderLock second;
  EXPECT_EQ(second.acquire(folder, 300), LockOutcome::busy);
  const std::string link = dir / "link";
  fs::create_directory_symlink(folder, link);
  EXPECT_EQ(second.acquire(link + "/", 0), LockOutcome::busy)
      << "every name of the folder counts";

  holder.stop();
  EXPECT_EQ(second.acquire(folder, 5000), LockOutcome::acquired);
  EXPECT_EQ(FolderLock().acquire(link, 0), LockOutcome::busy) << "held by us now";

  write_file(dir / "a_file", "x");
  EXPECT_EQ(FolderLock().acquire(dir / "a_file", 0), LockOutcome::unavailable);
}

TEST(FileLockTest, ALockFileIsMadeOnceAndNeverOpenedThroughALinkOrAPipe) {
  TempDir dir;
  const std::string path = dir / "client.lock";
  FileLock mine;
  ASSERT_EQ(mine.acquire(path, 0), LockOutcome::acquired);
  EXPECT_EQ(fs::file_size(path), 0u);
  EXPECT_EQ(FileLock().acquire(path, 200), LockOutcome::busy);
  mine.release();
  EXPECT_EQ(FileLock().acquire(path, 0), LockOutcome::acquired);

  const std::string victim = dir / "victim";
  write_file(victim, "precious");
  fs::create_symlink(victim, dir / "planted.lock");
  EXPECT_EQ(FileLock().acquire(dir / "planted.lock", 0), LockOutcome::unavailable);
  EXPECT_EQ(contents(victim), "precious");
  ASSERT_EQ(::mkfifo((dir / "pipe.lock").c_str(), 0600), 0);
  EXPECT_EQ(FileLock().acquire(dir / "pipe.lock", 0), LockOutcome::unavailable);
  EXPECT_EQ(FileLock().acquire(dir / "no/such/folder.lock", 0), LockOutcome::unavailable);
}

// The lock both editions take: a byte-range lock on the first byte of a lock file, which Wine
// takes with fcntl(F_SETLK) in its server for a Windows program's LockFileEx; Python's lockf is
// that same call.
TEST(FileRangeLockTest, MeetsTheLockWineTakesAndItsOwnKind) {
  TempDir dir;
  const std::string path = dir / ".quor_lock";
  FileRangeLock mine;
  ASSERT_EQ(mine.acquire(path, 0), LockOutcome::acquired);
  EXPECT_EQ(fs::file_size(path), 0u);
  EXPECT_EQ(FileRangeLock().acquire(path, 200), LockOutcome::busy)
      << "a second lock of this process is refused as well";
  EXPECT_EQ(FileLock().acquire(path, 0), LockOutcome::acquired) << "another kind of lock";
  mine.release();
  EXPECT_FALSE(file_exists(path)) << "the lock file goes with the lock";

  // A waiter left holding the file its holder removed locks the file of that name anew.
  FileRangeLock waiter;
  ASSERT_EQ(mine.acquire(path, 0), LockOutcome::acquired);
  std::thread wait([&] { EXPECT_EQ(waiter.acquire(path, 5000), LockOutcome::acquired); });
  ::usleep(200000);
  mine.release();
  wait.join();
  EXPECT_TRUE(file_exists(path));
  EXPECT_EQ(FileRangeLock().acquire(path, 0), LockOutcome::busy);
  waiter.release();

  write_file(path, "");

  const auto wine_like = quor::test::hold_wine_style_lock(path);
  ASSERT_NE(wine_like, nullptr);
  EXPECT_EQ(FileRangeLock().acquire(path, 300), LockOutcome::busy);
  wine_like->stop();
  EXPECT_EQ(mine.acquire(path, 5000), LockOutcome::acquired);

  const std::string victim = dir / "victim";
  write_file(victim, "precious");
  fs::create_symlink(victim, dir / "planted.lock");
  EXPECT_EQ(FileRangeLock().acquire(dir / "planted.lock", 0), LockOutcome::unavailable);
  EXPECT_EQ(contents(victim), "precious");
  ASSERT_EQ(::mkfifo((dir / "pipe.lock").c_str(), 0600), 0);
  EXPECT_EQ(FileRangeLock().acquire(dir / "pipe.lock", 0), LockOutcome::unavailable);
  // A launcher that may only read the lock file (another user's) takes a reader's lock, which
  // keeps every writer's lock out.
  const std::string read_only = dir / "read_only.lock";
  write_file(read_only, "");
  const int reader = ::open(read_only.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  struct flock range {};
  range.l_type = F_RDLCK;
  range.l_whence = SEEK_SET;
  range.l_len = 1;
  ASSERT_EQ(::fcntl(reader, F_OFD_SETLK, &range), 0);
  EXPECT_EQ(FileRangeLock().acquire(read_only, 0), LockOutcome::busy)
      << "a writer's lock waits for a reader's";
  ::close(reader);
}

// A file system without locks (NFS without a lock service) fails every lock call with ENOLCK.
TEST(FolderLockTest, ALockTheFileSystemRefusesIsNeverTakenAsHeld) {
  TempDir dir;
  testing::set_io_hook([](testing::IoOperation operation, const std::string&) {
    return operation == testing::IoOperation::lock ? ENOLCK : 0;
  });
  const LockOutcome folder = FolderLock().acquire(dir / "client", 1000);
  const LockOutcome file = FileLock().acquire(dir / "client.lock", 1000);
  const LockOutcome range = FileRangeLock().acquire(dir / ".quor_lock", 1000);
  testing::set_io_hook({});
  EXPECT_EQ(folder, LockOutcome::unavailable);
  EXPECT_EQ(file, LockOutcome::unavailable);
  EXPECT_EQ(range, LockOutcome::unavailable);
}

// A folder moved away and made again while its lock was waited for: what the path names now is
// what the caller will work on, so that is the folder locked; the moved one is left free.
TEST(FolderLockTest, AFolderReplacedWhileItsLockWasWaitedForIsLockedAnew) {
  TempDir dir;
  const std::string folder = dir / "client";
  const std::string moved = dir / "client.old";
  fs::create_directory(folder);
  bool replaced = false;
  testing::set_io_hook([&](testing::IoOperation operation, const std::string& path) {
    if (operation == testing::IoOperation::lock && path == folder && !replaced) {
      replaced = true;
      fs::rename(folder, moved);
      fs::create_directory(folder);
    }
    return 0;
  });
  FolderLock mine;
  const LockOutcome outcome = mine.acquire(folder, 1000);
  testing::set_io_hook({});
  ASSERT_TRUE(replaced);
  EXPECT_EQ(outcome, LockOutcome::acquired);
  EXPECT_EQ(FolderLock().acquire(folder, 0), LockOutcome::busy) << "the new folder is held";
  EXPECT_EQ(FolderLock().acquire(moved, 0), LockOutcome::acquired)
      << "the moved folder is not";
}

// ---- Replacing and writing whole files ---------------------------------------------------------

TEST(ReplaceFileTest, RenamesOverTheTargetAndReportsErrno) {
  TempDir dir;
  write_file(dir / "new", "new");
  write_file(dir / "old", "old");
  std::uint32_t error = 0;
  EXPECT_TRUE(replace_file(dir / "new", dir / "old", &error));
  EXPECT_EQ(contents(dir / "old"), "new");
  EXPECT_FALSE(file_exists(dir / "new"));

  EXPECT_FALSE(replace_file(dir / "missing", dir / "old", &error));
  EXPECT_EQ(error, 2u);  // ENOENT
  EXPECT_EQ(contents(dir / "old"), "new");
}

TEST(WriteAtomicallyTest, ReplacesContentAndLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string path = dir / "state.json";
  ASSERT_TRUE(write_file_atomically(path, "first, and longer"));
  ASSERT_TRUE(write_file_atomically(path, "second"));
  EXPECT_EQ(contents(path), "second");
  EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"state.json"});

  ASSERT_TRUE(write_file_atomically(path, std::string("\0bin\xff", 5)));
  EXPECT_EQ(contents(path), std::string("\0bin\xff", 5));
}

TEST(WriteAtomicallyTest, FailureKeepsTheOldFile) {
  TempDir dir;
  // The temporary name is taken by a folder: the write cannot even start.
  const std::string blocked = dir / "blocked.json";
  write_file(blocked, "old");
  fs::create_directory(blocked + ".tmp");
  EXPECT_FALSE(write_file_atomically(blocked, "new"));
  EXPECT_EQ(contents(blocked), "old");

  // The rename fails (the target is a folder that is not empty): the written temporary goes.
  const std::string folder = dir / "folder";
  write_file(folder + "/inside", "kept");
  EXPECT_FALSE(write_file_atomically(folder, "new"));
  EXPECT_EQ(contents(folder + "/inside"), "kept");
  EXPECT_FALSE(path_exists(folder + ".tmp"));

  EXPECT_FALSE(write_file_atomically(dir / "no/such/folder/file", "x"));
}

// Records the watched file operations in order, failing the one named by `fail_at` (1-based).
class IoRecorder {
 public:
  explicit IoRecorder(std::size_t fail_at = 0, int error = EIO) {
    testing::set_io_hook([this, fail_at, error](testing::IoOperation op, const std::string& path) {
      calls_.emplace_back(op, path);
      return calls_.size() == fail_at ? error : 0;
    });
  }
  ~IoRecorder() { testing::set_io_hook({}); }
  const std::vector<std::pair<testing::IoOperation, std::string>>& calls() const { return calls_; }

 private:
  std::vector<std::pair<testing::IoOperation, std::string>> calls_;
};

// The order is what makes the replace safe: a rename before the data is on disk could leave an
// empty or partial file after a crash.
TEST(WriteAtomicallyTest, WritesSyncsRenamesThenSyncsTheFolder) {
  TempDir dir;
  const std::string path = dir / "state.json";
  using Op = testing::IoOperation;
  const std::vector<std::pair<Op, std::string>> expected = {
      {Op::open_for_write, path + ".tmp"}, {Op::write, path + ".tmp"}, {Op::sync, path + ".tmp"},
      {Op::rename, path}, {Op::sync_folder, dir.path()}};
  {
    IoRecorder recorder;
    ASSERT_TRUE(write_file_atomically(path, "content"));
    EXPECT_EQ(recorder.calls(), expected);
  }
  // A failure at any step but the last keeps the old content and leaves no temporary file.
  for (std::size_t step = 1; step < expected.size(); ++step) {
    SCOPED_TRACE("failing step " + std::to_string(step));
    write_file(path, "old");
    IoRecorder recorder(step);
    EXPECT_FALSE(write_file_atomically(path, "new content"));
    EXPECT_EQ(contents(path), "old");
    EXPECT_FALSE(path_exists(path + ".tmp"));
  }
}

TEST(WriteAtomicallyTest, WriteCutShortByTheFileSizeLimitKeepsTheOldContent) {
  TempDir dir;
  const std::string path = dir / "big.bin";
  write_file(path, "old content");
  const int code = quor::test::run_forked(
      [&] {
        std::signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG instead of a signal
        rlimit limit{4096, 4096};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
        return write_file_atomically(path, std::string(1 << 20, 'n')) ? 11 : 0;
      },
      std::chrono::seconds(30));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(contents(path), "old content");
  EXPECT_FALSE(path_exists(path + ".tmp"));
}

// A file several launcher processes replace: one that starts while another is half-way through
// its write takes nothing from it (a scratch file of one name would be taken over, and the first
// writer's rename would then move the second's bytes, or nothing at all). Each rename moves the
// whole file of the process that made it.
TEST(WriteSharedAtomicallyTest, TwoProcessesAtOnceNeverShareAScratchFile) {
  TempDir dir;
  const std::string path = dir / "record.json";
  write_file(path, "old");
  int theirs = -1;
  testing::set_io_hook([&](testing::IoOperation operation, const std::string&) {
    if (operation != testing::IoOperation::write || theirs != -1) return 0;
    // Our scratch file is made and still empty: another process replaces the file meanwhile.
    theirs = quor::test::run_forked(
        [&] {
          testing::set_io_hook({});
          std::uint32_t error = 0;
          if (!write_shared_file_atomically(path, "theirs", error)) return 1;
          return contents(path) == "theirs" ? 0 : 2;
        },
        std::chrono::seconds(60));
    return 0;
  });
  std::uint32_t error = 0;
  const bool ours = write_shared_file_atomically(path, "ours", error);
  testing::set_io_hook({});
  EXPECT_EQ(theirs, 0);
  EXPECT_TRUE(ours) << describe_os_error(error);
  EXPECT_EQ(contents(path), "ours");
  EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"record.json"});
}

// A write that fails says why, in the system's words, and keeps the old file.
TEST(WriteSharedAtomicallyTest, AFailureGivesItsErrorAndKeepsTheOldFile) {
  TempDir dir;
  const std::string path = dir / "record.json";
  write_file(path, "old");
  struct Case {
    testing::IoOperation operation;
    int error;
  };
  const Case cases[] = {{testing::IoOperation::open_for_write, EACCES},
                        {testing::IoOperation::write, ENOSPC},
                        {testing::IoOperation::sync, EIO},
                        {testing::IoOperation::rename, EXDEV}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::strerror(c.error));
    testing::set_io_hook([&](testing::IoOperation operation, const std::string&) {
      return operation == c.operation ? c.error : 0;
    });
    std::uint32_t error = 0;
    const bool written = write_shared_file_atomically(path, "new", error);
    testing::set_io_hook({});
    EXPECT_FALSE(written);
    EXPECT_EQ(error, static_cast<std::uint32_t>(c.error));
    EXPECT_EQ(contents(path), "old");
    EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"record.json"});
  }
  EXPECT_EQ(describe_os_error(ENOSPC), "No space left on device");
  std::uint32_t error = 0;
  fs::create_directories(dir / "a-folder/inside");
  EXPECT_FALSE(write_shared_file_atomically(dir / "a-folder", "new", error));
  EXPECT_TRUE(error == EISDIR || error == ENOTEMPTY || error == EEXIST) << error;
}

// Whatever stands at a scratch name is replaced by a fresh file; what it pointed at is never
// written.
TEST(FileWriterTest, CreatesAFreshFileWhateverStoodAtThePath) {
  TempDir dir;
  write_file(dir / "victim", "precious");
  const struct {
    const char* name;
    std::function<void(const std::string&)> plant;
  } cases[] = {
      {"link to a file", [&](const std::string& p) { fs::create_symlink(dir / "victim", p); }},
      {"dangling link", [&](const std::string& p) { fs::create_symlink(dir / "nowhere", p); }},
      {"hard link", [&](const std::string& p) { fs::create_hard_link(dir / "victim", p); }},
      {"plain file", [&](const std::string& p) { write_file(p, "older and longer"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "scratch.tmp";
    c.plant(path);
    FileWriter writer;
    ASSERT_TRUE(writer.open(path));
    ASSERT_TRUE(writer.write("new", 3));
    ASSERT_TRUE(writer.sync_and_close());
    EXPECT_EQ(contents(path), "new");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    EXPECT_EQ(contents(dir / "victim"), "precious");
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    fs::remove(path);
  }
  // A folder at the name is not removed: the open fails.
  fs::create_directory(dir / "folder.tmp");
  FileWriter writer;
  EXPECT_FALSE(writer.open(dir / "folder.tmp"));
  EXPECT_TRUE(fs::is_directory(dir / "folder.tmp"));
}

// A named pipe with no writer would block a read for ever: every reader refuses it at once.
TEST(ReadFileTest, NamedPipesAreRefusedWithoutBlocking) {
  TempDir dir;
  const std::string fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  std::string out;
  EXPECT_FALSE(read_file(fifo, out, 1 << 20));
  EXPECT_FALSE(read_file_blocks(fifo, 4096, [](const unsigned char*, std::size_t) { return true; }));
  FileReader reader;
  EXPECT_FALSE(reader.open(fifo));
  FileInfo info;
  ASSERT_TRUE(file_info(fifo, info));
  EXPECT_FALSE(info.is_regular);
  EXPECT_FALSE(info.is_directory);
}

TEST(CanonicalPathTest, ResolvesRelativeLinkedAndDoubledForms) {
  TempDir dir;
  const std::string real = fs::canonical(dir.path()).string();
  fs::create_directory(dir / "client");
  fs::create_directory_symlink(dir / "client", dir / "link");
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  const struct {
    std::string given;
    std::string expected;
  } cases[] = {
      {"client", real + "/client"},
      {"./client/", real + "/client"},
      {dir.path() + "//client", real + "/client"},
      {"link", real + "/client"},
      {"client/../client/./", real + "/client"},
      {"missing/../client2//x", real + "/client2/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_path(c.given), c.expected) << c.given;
  fs::current_path(previous);
}

// ---- Reading and writing -----------------------------------------------------------------------

TEST(ReadFileTest, ReadsWholeFilesWithinTheLimit) {
  TempDir dir;
  const std::string content(200000, 'q');
  write_file(dir / "f", content);
  std::string out = "untouched";
  EXPECT_TRUE(quor::platform::read_file(dir / "f", out, content.size()));
  EXPECT_EQ(out, content);

  out = "untouched";
  EXPECT_FALSE(quor::platform::read_file(dir / "f", out, content.size() - 1));
  EXPECT_FALSE(quor::platform::read_file(dir / "missing", out, 1000));
  EXPECT_FALSE(quor::platform::read_file(dir.path(), out, 1000));  // a folder is no file
  EXPECT_EQ(out, "untouched");

  // /proc files report size 0 and must still be read to their end.
  EXPECT_TRUE(quor::platform::read_file("/proc/self/cmdline", out, 1 << 20));
  EXPECT_FALSE(out.empty());
}

TEST(ReadFileBlocksTest, DeliversFullBlocksThenTheRest) {
  TempDir dir;
  std::string content;
  for (int i = 0; i < 10000; ++i) content.push_back(static_cast<char>(i * 7));
  write_file(dir / "f", content);

  std::vector<std::size_t> sizes;
  std::string seen;
  const auto collect = [&](const unsigned char* data, std::size_t size) {
    sizes.push_back(size);
    seen.append(reinterpret_cast<const char*>(data), size);
    return true;
  };
  ASSERT_TRUE(read_file_blocks(dir / "f", 4096, collect));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4096, 4096, 1808}));
  EXPECT_EQ(seen, content);

  int calls = 0;
  EXPECT_FALSE(read_file_blocks(dir / "f", 1000, [&](const unsigned char*, std::size_t) {
    return ++calls < 2;  // the callback aborts at its second block
  }));
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(read_file_blocks(dir / "missing", 4096, collect));

  write_file(dir / "empty", "");
  sizes.clear();
  EXPECT_TRUE(read_file_blocks(dir / "empty", 4096, collect));
  EXPECT_TRUE(sizes.empty());
}

TEST(FileWriterTest, ReportsFailedWritesAtClose) {
  TempDir dir;
  {
    FileWriter writer;
    ASSERT_TRUE(writer.open(dir / "out"));
    EXPECT_TRUE(writer.write("abc", 3));
    EXPECT_TRUE(writer.write("def", 3));
    EXPECT_TRUE(writer.sync_and_close());
    EXPECT_FALSE(writer.is_open());
    EXPECT_EQ(contents(dir / "out"), "abcdef");
  }
  {
    // Reopening truncates.
    FileWriter writer;
    ASSERT_TRUE(writer.open(dir / "out"));
    EXPECT_TRUE(writer.sync_and_close());
    EXPECT_EQ(contents(dir / "out"), "");
  }
  {
    // A write refused with "no space": the failure must survive to the close.
    FileWriter writer;
    ASSERT_TRUE(writer.open(dir / "full"));
    {
      IoRecorder recorder(1, ENOSPC);
      EXPECT_FALSE(writer.write("abc", 3));
    }
    EXPECT_TRUE(writer.write("def", 3));
    EXPECT_FALSE(writer.sync_and_close());
  }
  FileWriter closed;
  EXPECT_FALSE(closed.write("x", 1));
  EXPECT_FALSE(closed.sync_and_close());
  EXPECT_FALSE(closed.open(dir / "no/such/file"));
}

TEST(FileReaderTest, ReadsAtOffsetsAndShortAtTheEnd) {
  TempDir dir;
  write_file(dir / "f", "0123456789");
  FileReader reader;
  ASSERT_TRUE(reader.open(dir / "f"));
  char buffer[8] = {};
  EXPECT_EQ(reader.read_at(3, buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "3456");
  EXPECT_EQ(reader.read_at(7, buffer, 8), 3);
  EXPECT_EQ(std::string(buffer, 3), "789");
  EXPECT_EQ(reader.read_at(50, buffer, 8), 0);
  reader.close();
  EXPECT_EQ(reader.read_at(0, buffer, 1), -1);
  EXPECT_FALSE(reader.open(dir / "missing"));
}

// ---- Installing a file over a running program --------------------------------------------------

TEST(InstallFileCopyTest, KeepsTheModeAndReplacesARunningProgram) {
  TempDir dir;
  const std::string target = dir / "launcher";
  const std::uint32_t pid = start_sleeper(target, {"30"});
  ASSERT_NE(pid, 0u);
  // Writing into the running image itself is refused by the kernel ("text file busy").
  const int direct = ::open(target.c_str(), O_WRONLY);
  EXPECT_EQ(direct, -1);
  EXPECT_EQ(errno, ETXTBSY);

  const std::string source = dir / "staged";
  write_file(source, "#!/bin/sh\necho replaced\n");
  fs::permissions(source, fs::perms(0751));
  ASSERT_TRUE(install_file_copy(source, target));

  EXPECT_EQ(contents(target), "#!/bin/sh\necho replaced\n");
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0751));
  EXPECT_FALSE(wait_for_process_exit(pid, 200)) << "the running program must live on";
  EXPECT_EQ(run_process(target, {}).out, "replaced\n");
  EXPECT_EQ(folder_entries(dir.path()), (std::vector<std::string>{"launcher", "staged"}));
  kill_process(pid);
}

TEST(InstallFileCopyTest, ReplacesAFileHeldOpenAndCleansUpOnFailure) {
  TempDir dir;
  const std::string target = dir / "data";
  write_file(target, "old");
  fs::permissions(target, fs::perms(0644));
  FileReader holder;
  ASSERT_TRUE(holder.open(target));

  write_file(dir / "new", "new content");
  ASSERT_TRUE(install_file_copy(dir / "new", target));
  EXPECT_EQ(contents(target), "new content");
  char buffer[3];
  EXPECT_EQ(holder.read_at(0, buffer, 3), 3);  // the open file still sees its own bytes
  EXPECT_EQ(std::string(buffer, 3), "old");

  EXPECT_FALSE(install_file_copy(dir / "missing", target));
  EXPECT_FALSE(install_file_copy(dir / "new", dir / "no/such/folder/file"));
  EXPECT_EQ(contents(target), "new content");
  EXPECT_EQ(folder_entries(dir.path()), (std::vector<std::string>{"data", "new"}));
}

TEST(MakeExecutableTest, AddsExecuteWhereReadIsAllowed) {
  TempDir dir;
  write_file(dir / "f", "x");
  fs::permissions(dir / "f", fs::perms(0640));
  EXPECT_TRUE(make_executable(dir / "f"));
  EXPECT_EQ(fs::status(dir / "f").permissions(), fs::perms(0750));
  EXPECT_FALSE(make_executable(dir / "missing"));
  // A link is refused: its target, wherever it is, keeps its rights.
  write_file(dir / "private", "x");
  fs::permissions(dir / "private", fs::perms(0600));
  fs::create_symlink(dir / "private", dir / "link");
  EXPECT_FALSE(make_executable(dir / "link"));
  EXPECT_EQ(fs::status(dir / "private").permissions(), fs::perms(0600));
}

TEST(IsInsideFolderTest, ComparesFoldersByIdentityAndLeavesTheEntryUnresolved) {
  TempDir dir;
  fs::create_directories(dir / "client/data");
  fs::create_directories(dir / "client-old");
  fs::create_directories(dir / "Other");
  fs::create_directories(dir / "CLIENT");  // another folder on a file system where case counts
  fs::create_directory_symlink(dir / "client/data", dir / "into-data");
  fs::create_symlink(dir / "Other", dir / "client/engine.exe");
  struct Case {
    std::string path;
    bool inside;
  };
  const Case cases[] = {
      {dir / "client/engine.exe", true},  // a link in the folder, pointing out of it
      {dir / "client/gone/deep/engine.exe", true},  // its folders since removed
      {dir / "client/gone/../../engine.exe", false},
      {dir / "client/data/missing.exe", true},
      {dir / "client-old/engine.exe", false},
      {dir / "CLIENT/engine.exe", false},
      {dir / "into-data/engine.exe", true},
      {dir / "into-data/../engine.exe", true},  // ".." after a link climbs from its target
      {dir / "engine.exe", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_inside_folder(c.path, dir / "client"), c.inside) << c.path;
  EXPECT_TRUE(is_inside_folder(dir / "client/data/x", dir / "into-data/../data"));
  EXPECT_FALSE(is_inside_folder(dir / "client/x", dir / "client/engine.exe")) << "not a folder";
}

// ---- Processes ---------------------------------------------------------------------------------

TEST(ProcessTest, KnowsItsOwnExecutableAndId) {
  EXPECT_EQ(executable_path(), fs::canonical("/proc/self/exe").string());
  EXPECT_NE(current_process_id(), 0u);
}

TEST(SpawnDetachedTest, RunsInTheWorkingFolder) {
  TempDir dir;
  std::uint32_t pid = 0;
  ASSERT_TRUE(spawn_detached({"/bin/sh", "-c", "pwd -P > where.txt"}, dir.path(), &pid));
  EXPECT_NE(pid, 0u);
  ASSERT_TRUE(wait_for_process_exit(pid, 10000));
  EXPECT_EQ(contents(dir / "where.txt"), fs::canonical(dir.path()).string() + "\n");
}

// A descriptor of ours without close-on-exec, as a library may leave one: a detached program (the
// relaunched launcher, the file manager) gets none of them.
TEST(SpawnDetachedTest, TheProgramGetsNoneOfOurDescriptors) {
  TempDir dir;
  const int ours = ::open("/dev/urandom", O_RDONLY);
  ASSERT_GE(ours, 3);
  std::uint32_t pid = 0;
  const bool started =
      spawn_detached({"/bin/sh", "-c", "readlink /proc/$$/fd/* > list; mv list done"}, dir.path(),
                     &pid);
  ::close(ours);
  ASSERT_TRUE(started);
  ASSERT_TRUE(wait_for_process_exit(pid, 10000));
  const std::string listed = contents(dir / "done");
  EXPECT_NE(listed.find("/dev/null"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("/dev/urandom"), std::string::npos) << listed;
}

TEST(SpawnDetachedTest, FailsWhenTheProgramCannotStart) {
  TempDir dir;
  write_file(dir / "not_executable", "data");
  fs::permissions(dir / "not_executable", fs::perms(0644));
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string working_dir;
  };
  const Case cases[] = {
      {"missing program", {dir / "missing"}, ""},
      {"not executable", {dir / "not_executable"}, ""},
      {"missing working folder", {"/bin/true"}, dir / "missing"},
      {"empty command", {}, ""},
  };
  for (const auto& c : cases) {
    std::uint32_t pid = 0;
    EXPECT_FALSE(spawn_detached(c.argv, c.working_dir, &pid)) << c.name;
  }
}

TEST(WaitForProcessExitTest, SeesExitsAndTimesOut) {
  TempDir dir;
  // A process that has ended (also when nobody reaps it and it lingers as a zombie).
  std::uint32_t gone = 0;
  ASSERT_TRUE(spawn_detached({"/bin/true"}, "", &gone));
  EXPECT_TRUE(wait_for_process_exit(gone, 10000));
  EXPECT_TRUE(wait_for_process_exit(gone, 0));
  EXPECT_TRUE(wait_for_process_exit(0, 0));

  // A live one that ends while we wait.
  std::uint32_t brief = 0;
  ASSERT_TRUE(spawn_detached({"/bin/sleep", "0.3"}, "", &brief));
  EXPECT_TRUE(wait_for_process_exit(brief, 10000));

  // One that outlives the time-out.
  const std::uint32_t sleeper = start_sleeper(dir / "sleeper", {"30"});
  EXPECT_FALSE(wait_for_process_exit(sleeper, 100));
  kill_process(sleeper);
  EXPECT_TRUE(wait_for_process_exit(sleeper, 0));
}

TEST(ListProcessesTest, FindsAChildWithItsPathAndArguments) {
  TempDir dir;
  // A copied shell under a name with a blank, with arguments holding blanks; the trailing
  // "exit" keeps the shell itself alive instead of letting it exec into sleep.
  const std::string program = dir / "my shell";
  fs::copy_file("/bin/sh", program);
  const std::vector<std::string> argv{program, "-c", "sleep 30; exit 0", "marker argument"};
  std::uint32_t pid = 0;
  ASSERT_TRUE(spawn_detached(argv, "", &pid));

  std::optional<ProcessEntry> found;
  for (const auto& process : list_processes()) {
    if (process.pid == pid) found = process;
  }
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->executable, fs::canonical(program).string());
  EXPECT_EQ(found->command_line, argv);

  bool found_self = false;
  for (const auto& process : list_processes()) {
    found_self = found_self || process.pid == current_process_id();
  }
  EXPECT_TRUE(found_self);
  kill_process(pid);
}

// ---- Data folder -------------------------------------------------------------------------------

class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_xdg_ = save("XDG_DATA_HOME");
    saved_home_ = save("HOME");
    saved_cwd_ = fs::current_path();
  }
  void TearDown() override {
    restore("XDG_DATA_HOME", saved_xdg_);
    restore("HOME", saved_home_);
    fs::current_path(saved_cwd_);
  }
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }

 private:
  static std::optional<std::string> save(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    set(name, value);
  }
  std::optional<std::string> saved_xdg_;
  std::optional<std::string> saved_home_;
  fs::path saved_cwd_;
};

TEST_F(DataDirTest, FollowsXdgThenHomeThenTheCurrentFolder) {
  TempDir dir;
  fs::create_directories(dir / "home/.local/share");
  fs::current_path(dir.path());
  struct Case {
    const char* name;
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string expected;
  };
  const Case cases[] = {
      {"xdg set", dir / "xdg", dir / "home", dir / "xdg/Quor"},
      {"xdg empty", "", dir / "home", dir / "home/.local/share/Quor"},
      {"xdg unset", std::nullopt, dir / "home", dir / "home/.local/share/Quor"},
      {"home empty", std::nullopt, "", "./Quor_Data"},
      {"nothing set", "", std::nullopt, "./Quor_Data"},
  };
  fs::create_directory(dir / "xdg");
  for (const auto& c : cases) {
    set("XDG_DATA_HOME", c.xdg);
    set("HOME", c.home);
    EXPECT_EQ(data_dir(), c.expected) << c.name;
    EXPECT_TRUE(fs::is_directory(c.expected)) << c.name;
  }
}

fs::perms mode_of(const std::string& path) { return fs::status(path).permissions(); }

TEST_F(DataDirTest, AFreshAccountGetsItWithItsParentsPrivateToThePlayer) {
  TempDir dir;
  // A new account: a home folder without .local/share.
  set("XDG_DATA_HOME", std::nullopt);
  set("HOME", dir / "home");
  fs::create_directory(dir / "home");
  EXPECT_EQ(data_dir(), dir / "home/.local/share/Quor");
  for (const char* level : {"home/.local", "home/.local/share", "home/.local/share/Quor"}) {
    EXPECT_EQ(mode_of(dir / level), fs::perms::owner_all) << level;
  }

  // An earlier launcher left it open to everyone; its parents are the desktop's and stay open.
  fs::permissions(dir / "home/.local/share", fs::perms(0755));
  fs::permissions(dir / "home/.local/share/Quor", fs::perms(0755));
  data_dir();
  EXPECT_EQ(mode_of(dir / "home/.local/share/Quor"), fs::perms::owner_all);
  EXPECT_EQ(mode_of(dir / "home/.local/share"), fs::perms(0755));

  // A link in its place is never changed, nor what it leads to.
  fs::create_directory(dir / "elsewhere");
  fs::permissions(dir / "elsewhere", fs::perms(0755));
  fs::remove(dir / "home/.local/share/Quor");
  fs::create_directory_symlink(dir / "elsewhere", dir / "home/.local/share/Quor");
  data_dir();
  EXPECT_EQ(mode_of(dir / "elsewhere"), fs::perms(0755));
}

// Whatever others were let do in it -- read, enter, write, as group or as anyone -- the data
// folder is the player's alone afterwards.
TEST_F(DataDirTest, AnyOpeningToOthersIsClosed) {
  TempDir dir;
  set("XDG_DATA_HOME", dir / "xdg");
  const std::string data = dir / "xdg/Quor";
  for (const unsigned mode : {0755u, 0750u, 0770u, 0710u, 0705u, 0701u, 0707u, 0777u, 0700u}) {
    fs::create_directories(data);
    fs::permissions(data, fs::perms(mode));
    EXPECT_EQ(data_dir(), data);
    char octal[8];
    std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(mode_of(data)));
    EXPECT_EQ(std::string(octal), "700") << "a folder that was " << std::oct << mode;
  }
}

TEST_F(DataDirTest, FilesWrittenIntoItArePrivateAndElsewhereFollowTheMask) {
  TempDir dir;
  set("XDG_DATA_HOME", dir / "xdg");
  const std::string data = data_dir();
  const mode_t old_mask = ::umask(022);
  EXPECT_TRUE(write_file_atomically(data + "/file_index.json", "{}"));
  EXPECT_TRUE(write_file_atomically(dir / "client.txt", "x"));
  // Reached by another name, it is still the data folder.
  fs::create_directory_symlink(data, dir / "data_link");
  EXPECT_TRUE(write_file_atomically(dir / "data_link/launcher_config.json", "{}"));
  ::umask(077);
  EXPECT_TRUE(write_file_atomically(dir / "private.txt", "x"));
  ::umask(old_mask);
  EXPECT_EQ(mode_of(data + "/file_index.json"), fs::perms(0600));
  EXPECT_EQ(mode_of(data + "/launcher_config.json"), fs::perms(0600));
  EXPECT_EQ(mode_of(dir / "client.txt"), fs::perms(0644));
  EXPECT_EQ(mode_of(dir / "private.txt"), fs::perms(0600)) << "the player's mask is kept";
}

// ---- Disk space --------------------------------------------------------------------------------

// The space the player may use, from figures where the file system's reserve for root and the
// fragment size tell apart what a careless reading would mix up (the test machine's tmpfs, read
// as root, shows none of that).
TEST(DiskSpaceTest, OnlyTheBlocksAvailableToUsersCount) {
  struct Case {
    const char* name;
    std::uint64_t free_blocks, available_blocks, block_size, fragment_size;
    std::uint64_t bytes;
  };
  const Case cases[] = {
      {"ext4 with its 5% reserve", 1000, 950, 4096, 4096, 950 * 4096},
      {"the reserve all that is left", 50, 0, 4096, 4096, 0},
      {"no reserve", 1000, 1000, 4096, 4096, 1000 * 4096},
      {"counted in fragments, not blocks", 1000, 800, 65536, 1024, 800 * 1024},
      {"beyond 4 GiB", 3000000, 2900000, 4096, 4096, 2900000ull * 4096},
  };
  for (const Case& c : cases) {
    struct statvfs figures {};
    figures.f_bfree = c.free_blocks;
    figures.f_bavail = c.available_blocks;
    figures.f_bsize = c.block_size;
    figures.f_frsize = c.fragment_size;
    figures.f_blocks = 2 * c.free_blocks;
    EXPECT_EQ(posix::free_bytes(figures), c.bytes) << c.name;
  }
}

TEST(DiskSpaceTest, ARealFolderHasSpaceAndAMissingOneNone) {
  TempDir dir;
  std::uint64_t bytes = 0;
  EXPECT_TRUE(free_disk_space(dir.path(), bytes));
  EXPECT_GT(bytes, 0u);
  EXPECT_FALSE(free_disk_space(dir / "missing", bytes));
}

// ---- Game folders ------------------------------------------------------------------------------

TEST(GameFolderRulesTest, SystemFoldersAreKnownWhateverNameLeadsThere) {
  TempDir dir;
  fs::create_directory_symlink("/usr/share", dir / "share_link");
  fs::create_directory_symlink("/", dir / "root_link");
  struct Case {
    std::string path;
    bool system;
  };
  const Case cases[] = {
      {"/", true},
      {"/usr", true},
      {"/usr/bin", true},
      {"/usr/local/games/osmarind", true},
      {"/opt/osmarind", true},
      {"/etc", true},
      {"/bin", true},
      {"/var/lib/games", true},
      {"/usr/../etc/x", true},
      {dir / "share_link/games/not_made_yet", true},
      {dir / "root_link", true},
      {dir / "root_link/boot/x", true},
      {dir.path(), false},
      {"/home/player/Games/OSMARIND", false},
      {"/usrlocal", false},  // a name that merely begins like one
      {"/var/tmp/games", false},
      {"/run/media/player/Disk/Games", false},
      {"/mnt/games", false},
      {"/media/player/Disk", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_system_folder(c.path), c.system) << c.path;
}

// The rule on resolved paths, against the homes the common distributions give their users: the
// player's home is never the system's, wherever it lies; nothing else changes.
TEST(GameFolderRulesTest, ThePlayersHomeIsNeverASystemFolderWhereverItLies) {
  struct Case {
    const char* name;
    std::string path;                // as resolved
    std::vector<std::string> homes;  // the player's, as resolved and owned by the player
    bool system;
  };
  const Case cases[] = {
      // Debian, Ubuntu, Fedora Workstation, Arch.
      {"a home under /home", "/home/ana/Games/OSMARIND", {"/home/ana"}, false},
      // Fedora Silverblue, Kinoite, Bazzite: /home leads to /var/home, and both HOME=/home/ana and
      // the account's /var/home/ana resolve there.
      {"a home behind the /home -> /var/home link", "/var/home/ana/Games/OSMARIND",
       {"/var/home/ana"}, false},
      {"the home itself", "/var/home/ana", {"/var/home/ana"}, false},
      {"one more level, not made yet", "/var/home/ana/Games/OSMARIND/data", {"/var/home/ana"},
       false},
      {"another user's home under /var", "/var/home/bob/Games", {"/var/home/ana"}, true},
      {"a name that merely begins like the home", "/var/home/anabel/Games", {"/var/home/ana"},
       true},
      {"/var/home without the player's home", "/var/home/ana/Games", {}, true},
      // A system user's home, given by its account.
      {"a system user's home under /var/lib", "/var/lib/postgresql/Games/OSMARIND",
       {"/var/lib/postgresql"}, false},
      {"its neighbours stay the system's", "/var/lib/dpkg", {"/var/lib/postgresql"}, true},
      {"the folder above it stays the system's", "/var/lib", {"/var/lib/postgresql"}, true},
      {"homes on other disks", "/mnt/data/ana/Games", {"/mnt/data/ana"}, false},
      {"a home on a removable disk", "/media/disk/ana/Games", {"/media/disk/ana"}, false},
      {"root's home", "/root/Games/OSMARIND", {"/root"}, false},
      {"root's home on Silverblue", "/var/roothome/Games/OSMARIND", {"/var/roothome"}, false},
      {"HOME and the account's home both count", "/var/lib/ana/Games",
       {"/home/ana", "/var/lib/ana"}, false},
      // A link planted in the home is judged by where it leads.
      {"~/Games leading to /usr/share", "/usr/share/Games/OSMARIND", {"/var/home/ana"}, true},
      {"~/Games leading to /", "/", {"/var/home/ana"}, true},
      // A home that is the root or a system folder itself opens nothing.
      {"HOME=/", "/usr/share/Games", {"/"}, true},
      {"HOME=/ and the root itself", "/", {"/"}, true},
      {"HOME=/usr", "/usr/share/Games", {"/usr"}, true},
      {"HOME=/usr and /usr itself", "/usr", {"/usr"}, true},
      {"HOME=/var", "/var/lib/games", {"/var"}, true},
      {"HOME=/var, the account's home still counts", "/var/home/ana/Games",
       {"/var", "/var/home/ana"}, false},
      {"HOME=/etc", "/etc/games", {"/etc"}, true},
      {"an empty home", "/usr/share/Games", {""}, true},
      {"a relative home", "/usr/share/Games", {"usr"}, true},
      // The rest of the rule is the same with a home as without.
      {"scratch space", "/var/tmp/games", {"/home/ana"}, false},
      {"removable disks", "/run/media/ana/Disk/Games", {"/home/ana"}, false},
      {"the system's own folders", "/opt/osmarind", {"/home/ana"}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(posix::is_system_path(c.path, c.homes), c.system) << c.name << ": " << c.path;
  }
}

// HOME for the length of a test.
class ScopedHome {
 public:
  explicit ScopedHome(const std::string& home) {
    if (const char* old = std::getenv("HOME")) saved_ = old;
    setenv("HOME", home.c_str(), 1);
  }
  ~ScopedHome() {
    if (saved_) {
      setenv("HOME", saved_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

 private:
  std::optional<std::string> saved_;
};

// A home among the system's folders for real, reached the way Silverblue reaches it: through a
// link. Only root may make one there; it is removed afterwards.
TEST(GameFolderRulesTest, AHomeUnderVarTakesTheGameButNotWhatItsLinksLeadTo) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "making a home under /var/lib needs root; the rule itself is tested on "
                    "resolved paths";
  }
  char pattern[] = "/var/lib/quor-home-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr) << std::strerror(errno);
  const std::string var_home = pattern;
  struct Remove {
    std::string path;
    ~Remove() { fs::remove_all(path); }
  } remove{var_home};
  TempDir dir;
  fs::create_directory_symlink(var_home, dir / "home");  // as /home -> /var/home
  const std::string home = dir / "home";
  ScopedHome scoped(home);

  EXPECT_FALSE(is_system_folder(home));
  EXPECT_FALSE(is_system_folder(var_home));
  EXPECT_FALSE(is_system_folder(var_home + "/Games/not_made_yet"));
  EXPECT_EQ(default_game_folder(dir / "launcher", "OSMARIND"), home + "/Games/OSMARIND");
  EXPECT_TRUE(fs::is_directory(var_home + "/Games/OSMARIND"));
  EXPECT_TRUE(is_system_folder("/var/lib")) << "the home opens itself, not its neighbours";
  EXPECT_TRUE(is_system_folder("/var/lib/dpkg"));

  // A link planted in the home that leads into the system's folders, even for root.
  fs::create_directory_symlink("/usr/share", var_home + "/Shared");
  EXPECT_TRUE(is_system_folder(home + "/Shared/OSMARIND"));
  fs::remove_all(var_home + "/Games");
  fs::create_directory_symlink("/usr/share", var_home + "/Games");
  EXPECT_EQ(default_game_folder(dir / "launcher", "OSMARIND"), "");
  EXPECT_FALSE(fs::exists("/usr/share/OSMARIND"));
  fs::remove(var_home + "/Games");

  // Another user's home is not this process's, even when root points HOME at it.
  ASSERT_EQ(::chown(var_home.c_str(), 65534, 65534), 0) << std::strerror(errno);
  EXPECT_TRUE(is_system_folder(home + "/Games/OSMARIND"));
  EXPECT_EQ(default_game_folder(dir / "launcher", "OSMARIND"), "");
  ASSERT_EQ(::chown(var_home.c_str(), 0, 0), 0) << std::strerror(errno);

  // A home that is the root or a system folder itself opens nothing, though root owns it.
  for (const char* system_home : {"/", "/usr", "/var"}) {
    ScopedHome stray(system_home);
    EXPECT_TRUE(is_system_folder(var_home + "/Games")) << "HOME=" << system_home;
    EXPECT_TRUE(is_system_folder("/usr/share/Games")) << "HOME=" << system_home;
  }
}

TEST(GameFolderRulesTest, TheDefaultIsMadeInTheHomeFolder) {
  TempDir dir;
  const std::optional<std::string> home =
      std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
  setenv("HOME", (dir / "home").c_str(), 1);
  EXPECT_EQ(default_game_folder(dir / "launcher", "OSMARIND"), dir / "home/Games/OSMARIND");
  EXPECT_TRUE(fs::is_directory(dir / "home/Games/OSMARIND"));
  EXPECT_TRUE(can_write_folder(dir / "home/Games/OSMARIND"));
  EXPECT_FALSE(can_write_folder(dir / "nowhere"));
  write_file(dir / "file", "x");
  EXPECT_FALSE(can_write_folder(dir / "file")) << "a file is no folder";
  if (home) {
    setenv("HOME", home->c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

}  // namespace
}  // namespace quor::platform
