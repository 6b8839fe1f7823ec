// The record of accepted serials on the Windows edition, under Wine, with real files and real
// processes: a serial that cannot be recorded refuses its release with the system's reason,
// anything but a plain file in the record's place refuses every release, and two launchers at once
// never lower the record (one holds it at a hook point while the other must wait).
//
// The program is also its own helper process: "record-serial <serial> <held> <go>" accepts a
// release of that serial and stops, with the record's lock held, as it is about to write the
// record, until told to go on.
#include <windows.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "patch/release/release_freshness.h"
#include "platform/platform.h"
#include "support/client_fixture.h"
#include "support/data_folder.h"
#include "support/temp_dir.h"

namespace {

using namespace quor;
using platform::testing::IoOperation;
using quor::test::read_file;
using quor::test::TempDir;
using quor::test::write_file;
namespace fs = std::filesystem;

const std::string kOlder = "SECURITY ERROR: release.json is older than a release this launcher "
                           "already accepted ";

Json release_of_serial(std::uint64_t serial) { return Json{{"serial", serial}}; }

std::string record_lock_path() { return platform::data_dir() + "/locks/release_serials.lock"; }

// A scratch file the record is written to before it replaces the record.
bool is_record_scratch(const std::string& path) {
  const std::string record = patch::accepted_serials_path();
  return path.rfind(record + ".", 0) == 0 && path.size() > record.size() + 4 &&
         path.compare(path.size() - 4, 4, ".tmp") == 0;
}

std::uint64_t recorded_serial() {
  const patch::AcceptedSerials serials = patch::read_accepted_serials();
  return serials.by_key.size() == 1 ? serials.by_key.begin()->second : 0;
}

std::vector<std::string> scratch_files() {
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(fs::u8path(platform::data_dir()))) {
    const std::string name = entry.path().filename().u8string();
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) left.push_back(name);
  }
  return left;
}

// Every wait for the other process is bounded, so a fault ends a test with a message.
bool wait_for_file(const std::string& path) {
  for (int waited_ms = 0; waited_ms < 60000; waited_ms += 20) {
    if (platform::path_exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// ---- The helper process ----------------------------------------------------------------------

int record_serial(std::uint64_t serial, const std::string& held, const std::string& go) {
  platform::testing::set_io_hook([&](IoOperation operation, const std::string& path) {
    if (operation != IoOperation::open_for_write || !is_record_scratch(path)) return 0;
    platform::write_file_atomically(held, "held");
    return wait_for_file(go) ? 0 : EIO;
  });
  return patch::accept_release_freshness(release_of_serial(serial)).empty() ? 0 : 1;
}

int run_helper(const std::vector<std::string>& args) {
  if (args[1] == "record-serial" && args.size() == 5) {
    return record_serial(std::stoull(args[2]), args[3], args[4]);
  }
  if (args[1] == "write-shared" && args.size() == 4) {
    std::uint32_t error = 0;
    return platform::write_shared_file_atomically(args[2], args[3], error) ? 0 : 1;
  }
  return 125;
}

// ---- Tests -------------------------------------------------------------------------------------

// A file several launcher processes replace: one that starts while another is half-way through
// its write takes nothing from it, and each replace moves the whole file of the process that made
// it (a scratch file of one name would be taken over by the second, and the first one's replace
// would then find nothing to move).
TEST(Win32AcceptedSerials, TwoProcessesWritingOneFileNeverShareAScratchFile) {
  TempDir dir;
  const std::string path = dir / "record.json";
  write_file(path, "old");
  bool theirs_ended = false;
  std::string after_theirs;
  platform::testing::set_io_hook([&](IoOperation operation, const std::string&) {
    if (operation != IoOperation::write || theirs_ended) return 0;
    // Our scratch file is made and still empty: another process replaces the file meanwhile.
    std::uint32_t pid = 0;
    theirs_ended = platform::spawn_detached(
                       {platform::executable_path(), "write-shared", path, "theirs"}, "", &pid) &&
                   platform::wait_for_process_exit(pid, 60000);
    after_theirs = read_file(path);
    return 0;
  });
  std::uint32_t error = 0;
  const bool ours = platform::write_shared_file_atomically(path, "ours", error);
  platform::testing::set_io_hook({});
  EXPECT_TRUE(theirs_ended);
  EXPECT_EQ(after_theirs, "theirs") << "the other process's replace did not land";
  EXPECT_TRUE(ours) << platform::describe_os_error(error);
  EXPECT_EQ(read_file(path), "ours");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(fs::u8path(dir.path()))) {
    left.push_back(entry.path().filename().u8string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"record.json"});
}

// A full disk: the release is refused with Windows' own words for it and the record keeps its
// serial; with room again the same release is taken, and an older one refused.
TEST(Win32AcceptedSerials, AReleaseWhoseSerialCannotBeRecordedIsNotAccepted) {
  test::ScopedDataFolder data;
  ASSERT_EQ(patch::accept_release_freshness(release_of_serial(1)), "");
  const std::string record_before = read_file(patch::accepted_serials_path());
  platform::testing::set_io_hook([](IoOperation operation, const std::string& path) {
    return operation == IoOperation::write && is_record_scratch(path) ? ENOSPC : 0;
  });
  const std::string refused = patch::accept_release_freshness(release_of_serial(5));
  platform::testing::set_io_hook({});

  EXPECT_EQ(refused, "Cannot record the serial of release.json (" +
                         platform::describe_os_error(ERROR_DISK_FULL) +
                         "): " + patch::accepted_serials_path());
  // The system's words: "There is not enough space on the disk" on Windows, "Disk full" under
  // Wine; never the bare number.
  std::string words = platform::describe_os_error(ERROR_DISK_FULL);
  for (char& c : words) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(words.find("disk"), std::string::npos) << words;
  EXPECT_EQ(read_file(patch::accepted_serials_path()), record_before);
  EXPECT_EQ(scratch_files(), std::vector<std::string>{});

  EXPECT_EQ(patch::accept_release_freshness(release_of_serial(5)), "");
  EXPECT_EQ(patch::accept_release_freshness(release_of_serial(3)), kOlder + "(serial 3 < 5).");
}

// A folder with the record's name is not the launcher's to read or to replace: every release is
// refused, whether it carries a serial or not, and the folder stays as it was.
TEST(Win32AcceptedSerials, AFolderInTheRecordsPlaceRefusesEveryRelease) {
  test::ScopedDataFolder data;
  const std::string record = patch::accepted_serials_path();
  write_file(record + "/x", "the player's");
  for (const Json& release : {release_of_serial(5), Json::object()}) {
    SCOPED_TRACE(release.dump());
    EXPECT_EQ(patch::accept_release_freshness(release),
              "Cannot read the record of accepted releases (a folder is in its place): " + record);
  }
  EXPECT_EQ(read_file(record + "/x"), "the player's");
}

// A launcher that read serial 4 from a mirror left behind holds the record as it is about to write
// it; another that read serial 5 comes to the record meanwhile and must wait, then reads what the
// first one wrote. The record ends at 5, and 4 is refused from then on.
TEST(Win32AcceptedSerials, TwoLaunchersAtOnceNeverLowerTheRecord) {
  test::ScopedDataFolder data;
  TempDir signals;
  ASSERT_EQ(patch::accept_release_freshness(release_of_serial(1)), "");
  const std::string held = signals / "held";
  const std::string go = signals / "go";
  std::uint32_t pid = 0;
  ASSERT_TRUE(platform::spawn_detached(
      {platform::executable_path(), "record-serial", "4", held, go}, "", &pid));
  ASSERT_TRUE(wait_for_file(held)) << "the other launcher never came to record its serial";

  int lock_tries = 0;
  bool other_ended = false;
  std::uint64_t serial_replaced = 0;
  const std::string lock = record_lock_path();
  platform::testing::set_io_hook([&](IoOperation operation, const std::string& path) {
    if (operation == IoOperation::lock && path == lock && ++lock_tries == 2) {
      // The first try found the record held: the other may go on now, and lets go as it ends.
      write_file(go, "");
      other_ended = platform::wait_for_process_exit(pid, 60000);
    }
    if (operation == IoOperation::open_for_write && is_record_scratch(path)) {
      serial_replaced = recorded_serial();
    }
    return 0;
  });
  const std::string ours = patch::accept_release_freshness(release_of_serial(5));
  platform::testing::set_io_hook({});
  if (!other_ended) {
    write_file(go, "");
    platform::wait_for_process_exit(pid, 60000);
  }

  EXPECT_EQ(ours, "");
  EXPECT_GE(lock_tries, 2) << "we did not wait for the record the other launcher held";
  EXPECT_TRUE(other_ended);
  EXPECT_EQ(serial_replaced, 4u) << "we replaced a record we had not read last";
  EXPECT_EQ(recorded_serial(), 5u);
  EXPECT_EQ(scratch_files(), std::vector<std::string>{});
  EXPECT_EQ(patch::accept_release_freshness(release_of_serial(4)), kOlder + "(serial 4 < 5).");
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
