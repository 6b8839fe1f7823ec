// Crash safety of the Windows launcher under Wine: a repair from one release to the next is killed
// (SIGKILL to its Wine process) at moments spread over its length. After every kill each listed
// file is whole -- its old content or its new one -- and one more run brings the folder to the
// published state.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/background_process.h"
#include "support/client_fixture.h"
#include "support/temp_dir.h"
#include "support/windows_launcher.h"

namespace quor::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kKiB = 1024;
constexpr int kRounds = 8;

std::vector<FixtureFile> old_release() {
  std::vector<FixtureFile> files;
  for (std::uint32_t i = 0; i < 8; ++i) {
    files.push_back({"data/part" + std::to_string(i) + ".pak", 1536 * kKiB, 100 + i});
  }
  files.push_back({"engine.exe", 300 * kKiB, 1});
  return files;
}

// Every file changes; some grow, some shrink, one is new.
std::vector<FixtureFile> new_release() {
  std::vector<FixtureFile> files;
  for (std::uint32_t i = 0; i < 8; ++i) {
    files.push_back({"data/part" + std::to_string(i) + ".pak", (1024 + 256 * i) * kKiB, 200 + i});
  }
  files.push_back({"engine.exe", 310 * kKiB, 2});
  files.push_back({"data/added.pak", 700 * kKiB, 3});
  return files;
}

std::map<std::string, std::string> contents(const std::vector<FixtureFile>& files) {
  std::map<std::string, std::string> tree;
  for (const FixtureFile& file : files) tree[file.path] = fixture_content(file.size, file.seed);
  return tree;
}

void copy_folder(const std::string& from, const std::string& to) {
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive);
}

std::vector<std::string> bench_words(const DevKeyRealm& realm, const std::string& client) {
  return {"--bench-verify", realm.base_url(), windows_path(client)};
}

TEST(WindowsEditionCrashTest, AKilledRepairLeavesWholeFilesAndTheNextRunConverges) {
  fs::remove_all(windows_data_dir());
  DevKeyRealm realm(old_release(), "1.0.0", {"--chunk-size", "65536", "--level", "1"});
  TempDir work{"quor-win-crash"};
  const std::string installed = work / "installed";
  const std::string client = work / "client";
  ASSERT_EQ(run_windows_launcher(bench_words(realm, installed)).exit_code, 0);
  realm.republish(new_release(), "2.0.0");
  const auto old_tree = contents(old_release());
  const auto new_tree = contents(new_release());

  // One whole repair, for the length the kills spread over (Wine's start included).
  copy_folder(installed, client);
  const Clock::time_point start = Clock::now();
  ASSERT_EQ(run_windows_launcher(bench_words(realm, client)).exit_code, 0);
  const auto length = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  std::cout << "[ windows repair ] " << length.count() << " ms\n";

  int mixed = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    copy_folder(installed, client);
    const auto kill_at = length * (round + 1) / (kRounds + 1);
    {
      std::vector<std::string> argv = {"/usr/bin/env",
                                       "WINEPREFIX=" + std::string(QUOR_WINDOWS_WINE_PREFIX),
                                       "WINEDEBUG=-all", "/usr/lib/wine/wine64",
                                       QUOR_WINDOWS_LAUNCHER_BINARY};
      for (const std::string& word : bench_words(realm, client)) argv.push_back(word);
      BackgroundProcess repair(argv);
      std::this_thread::sleep_for(kill_at);
      repair.stop();  // SIGKILL to the launcher's Wine process
    }
    // Every listed file is whole: the old release's bytes or the new one's (a new file may
    // still be missing).
    for (const auto& [path, fresh] : new_tree) {
      const std::string at = client + "/" + path;
      if (!fs::exists(at)) {
        EXPECT_EQ(old_tree.count(path), 0u) << path << " vanished";
        continue;
      }
      const std::string bytes = read_file(at);
      const auto old = old_tree.find(path);
      const bool whole = bytes == fresh || (old != old_tree.end() && bytes == old->second);
      EXPECT_TRUE(whole) << path << " is neither the old nor the new file";
      if (!whole) ++mixed;
    }
    const ProcessOutput next = run_windows_launcher(bench_words(realm, client));
    EXPECT_EQ(next.exit_code, 0) << next.out << next.err;
    for (const auto& [path, fresh] : new_tree) {
      EXPECT_EQ(read_file(client + "/" + path), fresh) << path << " after the next run";
    }
  }
  EXPECT_EQ(mixed, 0);
}

}  // namespace
}  // namespace quor::test
