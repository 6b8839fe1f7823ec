// The Windows launcher's self-update under Wine, end to end: a realm publishes a newer
// Quor_Launcher.exe (the real one with a few bytes appended, which still runs) beside the Linux
// one; a sync run of the old launcher downloads, checks and stages it and starts the swap process
// from the staged file; the swap waits for the old process, copies the staged file over the
// executable that was running and starts it again, and the relaunched launcher's start deletes
// the staged copy.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/client_fixture.h"
#include "support/other_user.h"
#include "support/temp_dir.h"
#include "support/windows_launcher.h"

namespace quor::test {
namespace {

namespace fs = std::filesystem;

const std::vector<FixtureFile> kClient = {{"engine.exe", 70000, 1}, {"data/a.pak", 5000, 2}};

// Waits (bounded) until `done` holds; every wait here is bounded so a fault ends the test with
// its message instead of a hang.
template <typename Condition>
bool eventually(Condition done, std::chrono::seconds limit = std::chrono::seconds(90)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

class WindowsSelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(windows_data_dir());
    write_file(new_launcher, read_file(QUOR_WINDOWS_LAUNCHER_BINARY) + "\nQuor test build 2.1.9\n");
    write_file(running, read_file(QUOR_WINDOWS_LAUNCHER_BINARY));
    // The address is known once nginx has its port: published again with it.
    realm.republish(kClient, "1.0.0",
                    {"--windows-launcher", new_launcher, "--windows-launcher-version", "2.1.9",
                     "--windows-launcher-url", realm.base_url() + "/launcher/Quor_Launcher.exe"});
  }

  std::string staged() const { return windows_data_dir() + "/Quor_Launcher.staged.exe"; }

  TempDir work{"quor-win-update"};
  const std::string new_launcher = work / "published/Quor_Launcher.exe";
  const std::string running = work / "install/Quor_Launcher.exe";
  DevKeyRealm realm{kClient};
};

TEST_F(WindowsSelfUpdateTest, StagesSwapsTheRunningExecutableAndRelaunchesIt) {
  ASSERT_EQ(read_file(realm.service("launcher/Quor_Launcher.exe")), read_file(new_launcher))
      << "the publisher put the Windows launcher where the mirrors serve it";

  const ProcessOutput run = run_windows_program(
      "self_update_driver.exe",
      {realm.base_url(), windows_path(work / "client"), windows_path(running)});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(without_carriage_returns(run.out), "ok=1 self_update_started=1 err=\n");
  EXPECT_FALSE(fs::exists(work / "client/engine.exe")) << "no verification after the hand-over";

  // The swap process waited for the driver to end, then replaced the executable it ran from.
  EXPECT_TRUE(eventually([&] { return read_file(running) == read_file(new_launcher); }))
      << "the running launcher was never replaced";
  // The relaunched launcher starts as a player's start does and deletes the staged copy.
  EXPECT_TRUE(eventually([&] { return !fs::exists(staged()); }))
      << "the launcher was not started again (the staged copy is still there)";
  EXPECT_EQ(read_file(running), read_file(new_launcher)) << "byte-identical to the published one";
  for (const auto& entry : fs::directory_iterator(work / "install")) {
    EXPECT_EQ(entry.path().filename(), "Quor_Launcher.exe") << "nothing left beside it";
  }
}

// The swap alone, as the staged launcher runs it: no pid to wait for, no relaunch.
TEST_F(WindowsSelfUpdateTest, ApplyUpdateWithoutRelaunchOnlyReplaces) {
  const std::string staged_copy = work / "staged/Quor_Launcher.staged.exe";
  write_file(staged_copy, read_file(new_launcher));
  write_file(running, "old launcher");
  const ProcessOutput swap = run_windows_program(
      staged_copy,
      {"--apply-update", "0", windows_path(staged_copy), windows_path(running), "--NO-RELAUNCH"});
  EXPECT_EQ(swap.exit_code, 0) << swap.err;
  EXPECT_EQ(swap.out, "");
  EXPECT_EQ(read_file(running), read_file(new_launcher));
  EXPECT_EQ(read_file(staged_copy), read_file(new_launcher)) << "copied, not moved";
}

// Quor_Launcher.exe where the player cannot replace it (Program Files for a standard user, a
// read-only file): the run never downloads the new one nor starts a swap, installs the game as if
// no launcher were offered, and says which version is out and how to get it, in the Windows
// edition's words.
TEST_F(WindowsSelfUpdateTest, ALauncherThePlayerCannotReplaceIsLeftAloneAndTheRunGoesOn) {
  struct Lock {
    std::string skip;              // why this machine cannot make the case; empty when it did
    std::shared_ptr<void> keeper;  // holds the lock for the run
  };
  const std::string install = work / "install";
  struct Case {
    const char* name;
    std::function<Lock()> lock;
  };
  const Case cases[] = {
      // Wine asks Linux, which says no for a folder marked immutable even to root (the tests run
      // as root on the build machines); without root a folder closed to writing says the same.
      {"a folder the player cannot write",
       [&] {
         if (::geteuid() != 0) {
           fs::permissions(install, fs::perms(0555));
           return Lock{"", std::shared_ptr<void>(nullptr, [&](void*) {
                         fs::permissions(install, fs::perms(0755));
                       })};
         }
         auto mark = std::make_shared<UnchangeableMark>(install);
         if (!mark->set()) return Lock{"this file system keeps no immutable mark", nullptr};
         return Lock{"", mark};
       }},
      // Wine shows a file without write permission as read-only.
      {"a read-only Quor_Launcher.exe",
       [&] {
         fs::permissions(running, fs::perms(0444));
         return Lock{"", std::shared_ptr<void>(nullptr, [&](void*) {
                       fs::permissions(running, fs::perms(0644));
                     })};
       }},
  };
  int index = 0;
  for (const Case& c : cases) {
    fs::remove_all(windows_data_dir());
    const std::string client = work / ("client-" + std::to_string(++index));
    const Lock lock = c.lock();
    if (!lock.skip.empty()) {
      std::printf("[  SKIPPED ] %s: %s\n", c.name, lock.skip.c_str());
      continue;
    }
    const ProcessOutput run = run_windows_program(
        "self_update_driver.exe", {realm.base_url(), windows_path(client), windows_path(running)});
    EXPECT_EQ(run.exit_code, 0) << c.name << ": " << run.err;
    EXPECT_EQ(without_carriage_returns(run.out),
              "ok=1 self_update_started=0 err=\n"
              "notice 2.1.9: Quor_Launcher.exe 2.1.9 is available, but this launcher cannot update "
              "itself: this user may not replace " + windows_path(running) +
                  ". Install it with the realm's new setup program, or ask whoever installed this "
                  "one to update it.\n")
        << c.name;
    EXPECT_TRUE(fs::exists(client + "/engine.exe") &&
                read_file(client + "/engine.exe") == read_file(realm.source("engine.exe")))
        << c.name << ": the run went on and installed the game";
    EXPECT_FALSE(fs::exists(staged())) << c.name << ": nothing downloaded to hand over to";
    EXPECT_EQ(read_file(running), read_file(QUOR_WINDOWS_LAUNCHER_BINARY)) << c.name;
  }
}

}  // namespace
}  // namespace quor::test
