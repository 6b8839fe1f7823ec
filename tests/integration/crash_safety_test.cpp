// Crash safety of a repair: the launcher binary is killed (SIGKILL) at moments spread over a
// repair that brings a client folder from one release to the next. After every kill each listed
// file must be whole -- its old content or its new one, never a mixture of the two -- and one more
// run must bring the folder to the published state.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/text.h"
#include "support/client_fixture.h"
#include "support/dev_key_realm.h"
#include "support/process_runner.h"
#include "support/temp_dir.h"

namespace quor::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;
constexpr int kRounds = 24;
constexpr int kKilled = 128 + 9;

using Tree = std::map<std::string, std::string>;  // relative path -> content

// Release 1.0 and 1.1 of a client of about 55 MiB with every kind of change a repair meets:
// untouched files, files rewritten in the middle (same size: only the version rule finds them,
// and the chunks around the change are reused), files that grew (their leading chunks are
// reused), and files that are new.
void make_releases(Tree& old_tree, Tree& new_tree) {
  for (std::uint32_t i = 0; i < 12; ++i) {
    const std::string path = "base/u" + std::to_string(i) + ".pak";
    old_tree[path] = new_tree[path] = fixture_content(512 * kKiB, 1000 + i);
  }
  for (std::uint32_t i = 0; i < 24; ++i) {
    const std::string path = "maps/m" + std::to_string(i) + ".map";
    old_tree[path] = fixture_content(kMiB, 2000 + i);
    new_tree[path] = old_tree[path];
    new_tree[path].replace(300000, 40000, fixture_content(40000, 3000 + i));
  }
  for (std::uint32_t i = 0; i < 16; ++i) {
    const std::string path = "sound/s" + std::to_string(i) + ".ogg";
    old_tree[path] = fixture_content(kMiB, 4000 + i);
    new_tree[path] = fixture_content(kMiB + 4096 * (i + 1), 4000 + i);
  }
  for (std::uint32_t i = 0; i < 8; ++i) {
    new_tree["data/n" + std::to_string(i) + ".dat"] = fixture_content(768 * kKiB, 5000 + i);
  }
}

// A whole file in one read; empty with `exists` false when it is missing.
std::string contents(const std::string& path, bool& exists) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  exists = static_cast<bool>(in);
  if (!exists) return {};
  std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

void write_tree(const std::string& dir, const Tree& tree) {
  for (const auto& [path, content] : tree) write_file(dir + "/" + path, content);
}

class CrashSafetyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!launcher_trusts_dev_key()) {
      GTEST_SKIP() << "the launcher binary was built with another release key; a process of its "
                      "own cannot be given the test key";
    }
    make_releases(old_tree, new_tree);
    write_tree(realm.path("old"), old_tree);
    write_tree(realm.path("new"), new_tree);
    realm.publish(realm.path("old"), "1.0", {"--chunk-size", "262144", "--level", "1"});
    realm.publish(realm.path("new"), "1.1", {"--chunk-size", "262144", "--level", "1"});
  }

  // The folder as release 1.0 left it, with no stamps: the repair starts from scratch.
  void restore_old_install() {
    fs::remove_all(client);
    fs::create_directories(client);
    fs::copy(realm.path("old"), client, fs::copy_options::recursive);
    write_file(client + "/.quor_version", "1.0\n");
    fs::remove(realm.stamp_cache());
  }

  // One bench run, killed after `kill_after_ms` unless it has ended by then.
  ProcessOutput run_launcher(int kill_after_ms) {
    return run_process(QUOR_LAUNCHER_BINARY, {"--bench-verify", realm.base_url(), client},
                       realm.child_env(), "", kill_after_ms);
  }

  // Problems with the folder after a kill; counts the changed files already in their new form.
  std::vector<std::string> check_whole(int& new_count) const {
    std::vector<std::string> problems;
    new_count = 0;
    for (const auto& [path, fresh] : new_tree) {
      const auto old = old_tree.find(path);
      bool exists = false;
      const std::string content = contents(client + "/" + path, exists);
      if (!exists) {
        if (old != old_tree.end()) problems.push_back(path + " vanished");
        continue;
      }
      const bool is_old = old != old_tree.end() && content == old->second;
      if (content == fresh) {
        if (!is_old) ++new_count;
      } else if (!is_old) {
        problems.push_back(path + " is neither old nor new (" + std::to_string(content.size()) +
                           " bytes)");
      }
    }
    return problems;
  }

  std::vector<std::string> differences_from_published() const {
    std::vector<std::string> differences;
    for (const auto& [path, fresh] : new_tree) {
      bool exists = false;
      if (contents(client + "/" + path, exists) != fresh || !exists) differences.push_back(path);
    }
    return differences;
  }

  std::size_t changed_count() const {
    std::size_t changed = 0;
    for (const auto& [path, fresh] : new_tree) {
      const auto old = old_tree.find(path);
      if (old == old_tree.end() || old->second != fresh) ++changed;
    }
    return changed;
  }

  DevKeyRealm realm;
  std::string client = realm.path("client");
  Tree old_tree, new_tree;
};

TEST_F(CrashSafetyTest, KilledRepairLeavesEveryFileWholeAndTheNextRunFinishes) {
  // An uninterrupted repair first: it must work, and its length spreads the kills below.
  restore_old_install();
  const auto started = Clock::now();
  const ProcessOutput whole = run_launcher(120000);
  const double duration_ms =
      std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  ASSERT_EQ(whole.exit_code, 0) << whole.out << whole.err;
  ASSERT_TRUE(starts_with(whole.out, "[BENCH_VERIFY] ok=1 up_to_date=0 ")) << whole.out;
  ASSERT_EQ(differences_from_published(), std::vector<std::string>{});

  std::mt19937 rng(20240611);
  std::uniform_real_distribution<double> within_slice(0.0, 1.0);
  const std::size_t changed = changed_count();
  int killed = 0;
  int killed_mid_apply = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    restore_old_install();
    // Round r kills somewhere in the r-th slice of the uninterrupted run's length.
    const int delay =
        std::max(1, static_cast<int>(duration_ms * (round + within_slice(rng)) / kRounds));
    const ProcessOutput interrupted = run_launcher(delay);
    if (interrupted.exit_code == kKilled) {
      ++killed;
    } else {
      ASSERT_EQ(interrupted.exit_code, 0) << interrupted.out << interrupted.err;
    }

    int new_count = 0;
    ASSERT_EQ(check_whole(new_count), std::vector<std::string>{}) << "killed after " << delay
                                                                   << " ms";
    if (interrupted.exit_code == kKilled && new_count > 0 &&
        static_cast<std::size_t>(new_count) < changed) {
      ++killed_mid_apply;
    }

    const ProcessOutput recovery = run_launcher(120000);
    ASSERT_EQ(recovery.exit_code, 0) << recovery.out << recovery.err;
    ASSERT_EQ(differences_from_published(), std::vector<std::string>{});
  }
  std::cout << "[ INFO     ] repair " << duration_ms << " ms; " << killed << " of " << kRounds
            << " runs killed, " << killed_mid_apply << " of them half-way through the apply\n";
  EXPECT_GE(killed, kRounds / 2) << "most kills must land while the launcher is still working";
  EXPECT_GE(killed_mid_apply, 1) << "some kills must land between two replaced files";
}

}  // namespace
}  // namespace quor::test
