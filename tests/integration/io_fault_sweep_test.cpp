// File-system faults at every step: each watched file operation of an update, of a preferences
// save and of a settings save is failed in turn (ENOSPC, EIO, EACCES), and a real full disk ends a
// repair that had found enough of it free. Whatever fails, no file holds bytes other than its old
// or its new content, the stamp cache and the version marker never claim more than the files
// hold, and one more run without faults reaches the published state.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/launcher_config.h"
#include "game/game_settings.h"
#include "patch/install_state.h"
#include "patch/release/release_freshness.h"
#include "patch/sha256.h"
#include "quor/patch/sync.h"
#include "platform/platform.h"
#include "support/realm_fixture.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace quor::test {
namespace {

namespace fs = std::filesystem;
using platform::testing::IoOperation;

constexpr int kErrors[] = {ENOSPC, EIO, EACCES};

// Fails the n-th watched operation (1-based, counted over every thread) with `error`; counts them
// all. Removes itself on destruction.
class FaultAt {
 public:
  FaultAt(std::size_t n, int error) {
    platform::testing::set_io_hook([this, n, error](IoOperation operation, const std::string& path) {
      const std::size_t call = ++calls_;
      if (call != n) return 0;
      const std::lock_guard<std::mutex> lock(mutex_);
      fired_at_ = std::to_string(static_cast<int>(operation)) + " " + path;
      fired_operation_ = operation;
      fired_ = true;
      return error;
    });
  }
  ~FaultAt() { platform::testing::set_io_hook({}); }
  std::size_t calls() const { return calls_.load(); }
  bool fired() const { return fired_.load(); }
  // The failed operation (its number in IoOperation) and its path.
  std::string fired_at() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return fired_at_;
  }
  IoOperation fired_operation() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return fired_operation_;
  }

 private:
  mutable std::mutex mutex_;
  std::string fired_at_;
  IoOperation fired_operation_ = IoOperation::open_for_write;
  std::atomic<std::size_t> calls_{0};
  std::atomic<bool> fired_{false};
};

void copy_tree(const std::string& from, const std::string& to) {
  fs::remove_all(to);
  fs::create_directories(to);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

std::map<std::string, std::string> contents_of(const std::vector<FixtureFile>& files) {
  std::map<std::string, std::string> contents;
  for (const FixtureFile& file : files) contents[file.path] = fixture_content(file.size, file.seed);
  return contents;
}

// The client's state as a later run would trust it: every stamp whose size and time match the
// file on disk must name the file's real digest, and a marker that names the new release needs
// every file new.
void expect_state_never_ahead(const Realm& realm, const std::map<std::string, std::string>& fresh,
                              const std::string& new_version) {
  for (const auto& [path, stamp] : patch::read_folder_stamps(realm.client_dir())) {
    platform::FileInfo info;
    if (!platform::file_info(realm.client(path), info)) continue;
    if (info.size != stamp.size || info.mtime != stamp.mtime) continue;  // would be hashed again
    bool hashed = false;
    EXPECT_EQ(patch::sha256_file_hex(realm.client(path), &hashed), stamp.sha256)
        << "the stamp cache vouches for bytes " << path << " does not hold";
  }
  if (patch::read_installed_version(realm.client_dir()) == new_version) {
    for (const auto& [path, content] : fresh) {
      EXPECT_TRUE(read_file(realm.client(path)) == content) << "the marker is ahead of " << path;
    }
  }
}

void expect_old_or_new(const Realm& realm, const std::map<std::string, std::string>& old_files,
                       const std::map<std::string, std::string>& new_files) {
  for (const auto& [path, content] : new_files) {
    const auto old = old_files.find(path);
    if (!file_exists(realm.client(path))) {
      // A file the update adds may not be there yet; one the client had must never go.
      EXPECT_EQ(old, old_files.end()) << path << " is gone";
      continue;
    }
    const std::string now = read_file(realm.client(path));
    EXPECT_TRUE(now == content || (old != old_files.end() && now == old->second))
        << path << " holds neither its old nor its new content";
  }
}

// The record of accepted releases is replaced whole or not at all: it always reads, and holds
// the serial of the release before or of the one the run accepted.
void expect_serial_old_or_new(std::uint64_t old_serial, std::uint64_t new_serial) {
  const patch::AcceptedSerials serials = patch::read_accepted_serials();
  ASSERT_EQ(serials.state, patch::AcceptedSerials::State::known) << "the record is damaged";
  ASSERT_EQ(serials.by_key.size(), 1u);
  const std::uint64_t serial = serials.by_key.begin()->second;
  EXPECT_TRUE(serial == old_serial || serial == new_serial) << serial;
}

TEST(IoFaultSweep, EveryFaultOfAnUpdateLeavesOldOrNewFilesAndTheNextRunFinishesIt) {
  const std::vector<FixtureFile> v1 = {{"engine.exe", 3000, 1},      {"data/a.bin", 200000, 2},
                                       {"data/b.bin", 70000, 3},     {"maps/c.map", 130000, 4},
                                       {"sound/d.ogg", 500, 5}};
  std::vector<FixtureFile> v2 = v1;
  v2[1].seed = 20;                        // rewritten
  v2[2].size = 90000;                     // grown, its first chunk kept
  v2[4].seed = 50;
  v2.push_back({"maps/new.map", 40000, 6});  // added
  Realm realm(v1, "1.0.0");
  ASSERT_TRUE(realm.sync().ok);
  realm.republish(v2, "2.0.0");
  const std::string snapshot = realm.root() + "/snapshot";
  copy_tree(realm.client_dir(), snapshot + "/client");
  copy_tree(realm.data_dir(), snapshot + "/data");
  const auto old_files = contents_of(v1);
  const auto new_files = contents_of(v2);

  std::size_t total = 0;
  {
    FaultAt counter(0, 0);
    ASSERT_TRUE(realm.sync().ok);
    total = counter.calls();
  }
  ASSERT_GT(total, 10u);
  std::map<std::string, int> endings;
  std::size_t absorbed = 0;
  for (std::size_t n = 1; n <= total; ++n) {
    const int error = kErrors[n % 3];
    SCOPED_TRACE("fault at call " + std::to_string(n) + " of " + std::to_string(total) + ", " +
                 std::strerror(error));
    copy_tree(snapshot + "/client", realm.client_dir());
    copy_tree(snapshot + "/data", realm.data_dir());
    patch::SyncResult faulted;
    std::string fired_at;
    {
      FaultAt fault(n, error);
      faulted = realm.sync();
      if (!fault.fired()) break;  // this run made fewer calls: the sweep is complete
      fired_at = fault.fired_at();
    }
    SCOPED_TRACE("the failed operation: " + fired_at);
    if (faulted.ok) {
      // A fault the run may absorb (a file it could not read is simply fetched anew): then it
      // must have finished the job all the same.
      ++absorbed;
      for (const auto& [path, content] : new_files) {
        EXPECT_TRUE(read_file(realm.client(path)) == content) << "an ok run left " << path << " behind";
      }
    } else {
      EXPECT_FALSE(faulted.error.empty()) << "a failed run without a message";
      ++endings[faulted.error.substr(0, faulted.error.find_first_of("(:"))];
    }
    expect_old_or_new(realm, old_files, new_files);
    expect_state_never_ahead(realm, new_files, "2.0.0");
    expect_serial_old_or_new(1, 2);

    const patch::SyncResult again = realm.sync();
    ASSERT_TRUE(again.ok) << again.error;
    for (const auto& [path, content] : new_files) {
      ASSERT_TRUE(read_file(realm.client(path)) == content)
          << path << " is not the published file after a run without faults (the faulted run: "
          << (faulted.ok ? "ok" : faulted.error) << "; this run: updated " << again.files_updated
          << ")";
    }
    EXPECT_EQ(patch::read_installed_version(realm.client_dir()), "2.0.0");
  }
  std::printf("[ SWEEP    ] %zu watched operations in an update; %zu faults absorbed by a run "
              "that still finished\n", total, absorbed);
  for (const auto& [text, count] : endings) std::printf("[ SWEEP    ] %3d x %s\n", count, text.c_str());
}

TEST(IoFaultSweep, PreferencesAndSettingsSavesKeepTheOldFileWhateverFails) {
  TempDir root;
  fs::create_directories(root / "data");
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  app::LauncherConfig old_config;
  old_config.client_dir = root / "client";
  old_config.installed_version = "1.0.0";
  app::save_launcher_config(old_config);
  const std::string config_path = app::get_config_path();
  const std::string old_config_text = read_file(config_path);
  app::LauncherConfig new_config = old_config;
  new_config.close_on_launch = true;
  new_config.installed_version = "2.0.0";

  const std::string ini = root / "client/setting.ini";
  write_file(ini, "[Display]\nWidth=1024\n; a line of the player's own\n");
  const std::string old_ini = read_file(ini);
  game::GameSettings settings;
  settings.width = 1920;

  struct Save {
    const char* name;
    std::string path;
    std::string old_text;
    std::function<void()> restore;
    std::function<void()> save;
  };
  const Save saves[] = {
      {"launcher_config.json", config_path, old_config_text,
       [&] { write_file(config_path, old_config_text); },
       [&] { app::save_launcher_config(new_config); }},
      {"setting.ini", ini, old_ini, [&] { write_file(ini, old_ini); },
       [&] { game::write_game_settings(root / "client", settings); }},
  };
  for (const Save& save : saves) {
    save.save();
    const std::string new_text = read_file(save.path);
    ASSERT_NE(new_text, save.old_text) << save.name;
    for (std::size_t n = 1;; ++n) {
      SCOPED_TRACE(std::string(save.name) + ", fault at call " + std::to_string(n));
      save.restore();
      bool fired = false;
      bool after_the_rename = false;
      {
        FaultAt fault(n, kErrors[n % 3]);
        save.save();
        fired = fault.fired();
        after_the_rename = fault.fired_operation() == IoOperation::sync_folder;
      }
      const std::string now = read_file(save.path);
      EXPECT_TRUE(now == save.old_text || now == new_text) << now;
      EXPECT_FALSE(file_exists(save.path + ".tmp")) << "a scratch file was left behind";
      if (!fired) break;
      // Up to the rename the old file must stay; a failure to sync the folder comes after it.
      if (!after_the_rename) {
        EXPECT_EQ(now, save.old_text) << "a failed save replaced the file";
      }
    }
    save.save();
    EXPECT_EQ(read_file(save.path), new_text) << save.name;
  }
}

// A file system that really fills up: a small tmpfs holds the client folder. The space runs out
// while the repair downloads (another program fills the disk), after the check before the
// download found enough of it.
TEST(FullDisk, ARepairThatFillsTheDiskEndsWithItsMessageAndTheNextRunCompletes) {
  SmallDisk disk("16m");
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  const std::vector<FixtureFile> v1 = {{"engine.exe", 2000, 1}, {"data/a.bin", 300000, 2}};
  std::vector<FixtureFile> v2 = {{"engine.exe", 2000, 1}, {"data/a.bin", 900000, 3},
                                 {"maps/b.map", 600000, 4}};
  Realm realm(v1, "1.0.0");
  // The client folder lives on the small disk.
  const std::string client = disk.path() + "/client";
  fs::create_directories(client);
  fs::copy(realm.source(""), client, fs::copy_options::recursive);
  realm.republish(v2, "2.0.0");
  bool filled = false;
  const patch::TelemetryCallback fill = [&](const patch::TelemetryEvent& event) {
    if (event.phase != "downloading" || filled) return;
    filled = true;
    disk.fill_leaving(256 * 1024);
  };
  const patch::SyncResult full =
      patch::sync_client(client, "", realm.base_url(), false, false, fill, {}, nullptr);
  EXPECT_FALSE(full.ok);
  EXPECT_EQ(full.error.rfind("Disk write failed", 0), 0u) << full.error;
  EXPECT_TRUE(read_file(client + "/data/a.bin") == fixture_content(300000, 2))
      << "the old file stays whole";

  disk.unfill();
  const patch::SyncResult after =
      patch::sync_client(client, "", realm.base_url(), false, false, {}, {}, nullptr);
  ASSERT_TRUE(after.ok) << after.error;
  EXPECT_LT(after.dl_bytes, full.dl_bytes) << "what was received before the disk filled is kept";
  for (const FixtureFile& file : v2) {
    EXPECT_TRUE(read_file(client + "/" + file.path) == fixture_content(file.size, file.seed))
        << file.path;
  }
  const std::string staging = client + "/" + patch::kStagingFolderName;
  std::vector<std::string> leftovers;
  if (fs::exists(staging)) {
    for (const auto& entry : fs::recursive_directory_iterator(staging)) {
      if (!entry.is_directory()) leftovers.push_back(entry.path().string());
    }
  }
  EXPECT_TRUE(leftovers.empty()) << "staging leftovers, the first: " << leftovers.front();
}

}  // namespace
}  // namespace quor::test
