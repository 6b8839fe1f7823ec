// The Windows launcher's self-update under Wine, end to end: a realm publishes a newer
// Quor_Launcher.exe (the real one with a few bytes appended, which still runs) beside the Linux
// one; a sync run of the old launcher downloads, checks and stages it and starts the swap process
// from the staged file; the swap waits for the old process, copies the staged file over the
// executable that was running and starts it again, and the relaunched launcher's start deletes
// the staged copy.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/client_fixture.h"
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

}  // namespace
}  // namespace quor::test
