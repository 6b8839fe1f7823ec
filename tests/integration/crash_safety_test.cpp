// Crash safety of a repair: a repair that brings a client folder from one release to the next is
// killed (SIGKILL) at moments spread over its length. After every kill each listed file must be
// whole -- its old content or its new one, never a mixture of the two -- and one more run must
// bring the folder to the published state. That run downloads only what the killed one had not
// received: at most the chunk bytes nginx had not served before the kill, plus one chunk per
// stream (those in flight when it came). A first install into an empty folder is killed the same
// way.
//
// Each repair runs in a forked copy of the test process rather than in the launcher binary: the
// copy trusts the test key through the settings seam, whatever key this build was made with.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "patch/release/service_settings.h"
#include "quor/patch/sync.h"
#include "support/client_fixture.h"
#include "support/forked_run.h"
#include "support/realm_fixture.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace quor::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;
// Kills at moments spread over the whole repair, then kills between two replaced files: the
// apply is short next to the download, so a kill by the clock rarely lands inside it, and there
// the repaired files themselves change. The latter the repair deals itself, on its way from one
// replace to the next, while its other threads go on at whatever they do.
constexpr int kTimedRounds = 60;
constexpr int kApplyRounds = 16;
constexpr int kRounds = kTimedRounds + kApplyRounds;
constexpr int kMinKills = 50;
constexpr int kTimedRuns = 3;
constexpr int kKilled = 128 + 9;
constexpr int kFirstInstallRounds = 12;
constexpr std::uint64_t kStreams = 8;
// Exit codes of a forked repair.
constexpr int kRepaired = 0;
constexpr int kFailed = 1;
constexpr int kUpToDate = 10;
const milliseconds kHangLimit(120000);
const std::vector<std::string> kPublishArgs{"--chunk-size", "262144", "--level", "1"};

using Tree = std::map<std::string, std::string>;  // relative path -> content

// Release 1.0 of a client of about 50 MiB.
std::vector<FixtureFile> old_release() {
  std::vector<FixtureFile> files;
  for (std::uint32_t i = 0; i < 12; ++i) {
    files.push_back({"base/u" + std::to_string(i) + ".pak", 512 * kKiB, 1000 + i});
  }
  for (std::uint32_t i = 0; i < 24; ++i) {
    files.push_back({"maps/m" + std::to_string(i) + ".map", kMiB, 2000 + i});
  }
  for (std::uint32_t i = 0; i < 16; ++i) {
    files.push_back({"sound/s" + std::to_string(i) + ".ogg", kMiB, 4000 + i});
  }
  return files;
}

Tree tree_of(const std::vector<FixtureFile>& files) {
  Tree tree;
  for (const FixtureFile& file : files) tree[file.path] = fixture_content(file.size, file.seed);
  return tree;
}

// Release 1.1 with every kind of change a repair meets: untouched files, files rewritten in the
// middle (same size: only the version rule finds them, and the chunks around the change are
// reused), files that grew (their leading chunks are reused), and files that are new.
Tree new_release(const Tree& old_tree) {
  Tree tree = old_tree;
  for (std::uint32_t i = 0; i < 24; ++i) {
    tree["maps/m" + std::to_string(i) + ".map"].replace(300000, 40000,
                                                        fixture_content(40000, 3000 + i));
  }
  for (std::uint32_t i = 0; i < 16; ++i) {
    tree["sound/s" + std::to_string(i) + ".ogg"] = fixture_content(kMiB + 4096 * (i + 1), 4000 + i);
  }
  for (std::uint32_t i = 0; i < 8; ++i) {
    tree["data/n" + std::to_string(i) + ".dat"] = fixture_content(768 * kKiB, 5000 + i);
  }
  return tree;
}

void write_tree(const std::string& dir, const Tree& tree) {
  for (const auto& [path, content] : tree) write_file(dir + "/" + path, content);
}

// The body of a forked repair: one run, as the bench mode starts it. With `kill_before_file`
// above 0 the run kills itself (SIGKILL) when it is about to replace that file (counting from 1).
int repair(const std::string& client_dir, const std::string& base_url, int kill_before_file = 0) {
  // The child inherits the realm's settings; installing them again states what it relies on.
  const patch::testing::ScopedServiceSettings settings(test_service_settings());
  int applying_events = 0;
  const patch::TelemetryCallback watch = [&](const patch::TelemetryEvent& event) {
    // The first "applying" event opens the phase; each one after it names the next file.
    if (kill_before_file > 0 && event.phase == "applying" &&
        ++applying_events == kill_before_file + 1) {
      ::raise(SIGKILL);
    }
  };
  const patch::SyncResult result =
      patch::sync_client(client_dir, "", base_url, false, false, watch, {}, nullptr);
  if (!result.ok) {
    std::cerr << "repair failed: " << result.error << std::endl;
    return kFailed;
  }
  return result.up_to_date ? kUpToDate : kRepaired;
}

class CrashSafetyTest : public ::testing::Test {
 protected:
  CrashSafetyTest() : old_tree(tree_of(old_release())), new_tree(new_release(old_tree)) {}

  void SetUp() override {
    write_tree(realm.source(""), new_tree);
    realm.republish_source("1.1", kPublishArgs);
  }

  // The folder as release 1.0 left it, with no stamps: the repair starts from scratch.
  void restore_old_install() {
    fs::remove_all(client);
    write_tree(client, old_tree);
    write_file(client + "/.quor_version", "1.0\n");
    fs::remove(realm.data_dir() + "/Quor/file_index.json");
  }

  // An empty client folder and no stamps: a player's first install.
  void empty_client() {
    fs::remove_all(client);
    fs::create_directories(client);
    fs::remove(realm.data_dir() + "/Quor/file_index.json");
  }

  // One forked repair, killed after `kill_after` unless it has ended by then.
  int run_repair(milliseconds kill_after, int kill_before_file = 0) {
    const std::string base_url = realm.base_url();
    return run_forked([&] { return repair(client, base_url, kill_before_file); }, kill_after);
  }

  // Chunk bytes nginx sent since the connection mark `after` (and before `before`, when not 0).
  std::uint64_t chunk_bytes(unsigned long long after, unsigned long long before = 0) const {
    return realm.nginx().body_bytes_sent_between("/chunks/", after, before);
  }

  // The largest compressed chunk of the served release: what one stream may have in flight.
  std::uint64_t largest_chunk() const {
    const nlohmann::json release = nlohmann::json::parse(read_file(realm.service("release.json")));
    const std::string name = release.at("manifest_url").get<std::string>();
    const nlohmann::json manifest =
        nlohmann::json::parse(read_file(realm.service(name.substr(name.find_first_not_of('/')))));
    std::uint64_t largest = 0;
    for (const auto& file : manifest.at("files")) {
      for (const auto& chunk : file.at("chunks")) {
        largest = std::max(largest, chunk.at("zst_size").get<std::uint64_t>());
      }
    }
    return largest;
  }

  std::string contents(const std::string& path, bool& exists) const {
    exists = file_exists(client + "/" + path);
    return exists ? read_file(client + "/" + path) : std::string();
  }

  // Problems with the folder after a kill; counts the changed files already in their new form.
  std::vector<std::string> check_whole(int& new_count) const {
    std::vector<std::string> problems;
    new_count = 0;
    for (const auto& [path, fresh] : new_tree) {
      const auto old = old_tree.find(path);
      bool exists = false;
      const std::string content = contents(path, exists);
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

  // Problems with a first install after a kill: a listed file is either absent or whole.
  std::vector<std::string> check_new_or_absent() const {
    std::vector<std::string> problems;
    for (const auto& [path, fresh] : new_tree) {
      bool exists = false;
      const std::string content = contents(path, exists);
      if (exists && content != fresh) {
        problems.push_back(path + " is not whole (" + std::to_string(content.size()) + " bytes)");
      }
    }
    return problems;
  }

  std::vector<std::string> differences_from_published() const {
    std::vector<std::string> differences;
    for (const auto& [path, fresh] : new_tree) {
      bool exists = false;
      if (contents(path, exists) != fresh || !exists) differences.push_back(path);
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

  const Tree old_tree, new_tree;
  Realm realm{old_release(), "1.0", kPublishArgs};
  const std::string client = realm.client_dir();
};

TEST_F(CrashSafetyTest, KilledRepairLeavesEveryFileWholeAndTheNextRunFinishes) {
  // Uninterrupted repairs first: they must work, and their length spreads the kills below. The
  // shortest of a few, since a run slowed down by a busy machine would put late kills past the
  // end of the faster runs that follow.
  double duration_ms = 0;
  std::uint64_t repair_download = 0;
  for (int run = 0; run < kTimedRuns; ++run) {
    restore_old_install();
    const auto started = Clock::now();
    const unsigned long long mark = realm.nginx().connection_mark();
    ASSERT_EQ(run_repair(kHangLimit), kRepaired);
    repair_download = chunk_bytes(mark);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    duration_ms = run == 0 ? ms : std::min(duration_ms, ms);
    ASSERT_EQ(differences_from_published(), std::vector<std::string>{});
  }

  std::mt19937 rng(20240611);
  std::uniform_real_distribution<double> within_slice(0.0, 1.0);
  const std::size_t changed = changed_count();
  const std::uint64_t in_flight = kStreams * largest_chunk();
  int killed = 0;
  int killed_mid_apply = 0;
  std::uint64_t missing_total = 0;
  std::uint64_t downloaded_again = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    restore_old_install();
    // Timed round r kills somewhere in the r-th slice of the uninterrupted run's length; the
    // other rounds before files spread over the changed ones.
    const int delay =
        std::max(1, static_cast<int>(duration_ms * (round + within_slice(rng)) / kTimedRounds));
    const int apply_round = round - kTimedRounds;
    const int before_file = 2 + apply_round * static_cast<int>(changed - 2) / kApplyRounds;
    const auto started = Clock::now();
    const unsigned long long before_kill = realm.nginx().connection_mark();
    const int interrupted = apply_round < 0 ? run_repair(milliseconds(delay))
                                            : run_repair(kHangLimit, before_file);
    const unsigned long long after_kill = realm.nginx().connection_mark();
    if (interrupted == kKilled) {
      ++killed;
    } else {
      ASSERT_EQ(interrupted, kRepaired);
      // The repair beat its kill: runs got faster than the timed ones (a machine that was busier
      // then). The later kills spread over this shorter length.
      if (apply_round < 0) {
        duration_ms = std::min(
            duration_ms, std::chrono::duration<double, std::milli>(Clock::now() - started).count());
      }
    }

    int new_count = 0;
    ASSERT_EQ(check_whole(new_count), std::vector<std::string>{}) << "killed after " << delay
                                                                   << " ms";
    if (interrupted == kKilled && new_count > 0 && static_cast<std::size_t>(new_count) < changed) {
      ++killed_mid_apply;
    }

    const int recovery = run_repair(kHangLimit);
    ASSERT_TRUE(recovery == kRepaired || recovery == kUpToDate) << "exit code " << recovery;
    ASSERT_EQ(differences_from_published(), std::vector<std::string>{});
    EXPECT_FALSE(file_exists(client + "/.quor_staging")) << "what the kill left is cleaned up";

    if (interrupted != kKilled) continue;
    const std::uint64_t served = chunk_bytes(before_kill, after_kill);
    const std::uint64_t missing = repair_download - std::min(served, repair_download);
    const std::uint64_t again = chunk_bytes(after_kill);
    EXPECT_LE(again, missing + in_flight)
        << "killed after " << delay << " ms, " << served << " bytes served before the kill";
    missing_total += missing;
    downloaded_again += again;
  }
  std::cout << "[ INFO     ] repair " << duration_ms << " ms; " << killed << " of " << kRounds
            << " runs killed, " << killed_mid_apply << " of them half-way through the apply\n";
  std::cout << "[ INFO     ] resume: a repair downloads " << repair_download
            << " bytes of chunks; after the kills the next runs downloaded " << downloaded_again
            << " bytes where " << missing_total << " were still missing (ratio "
            << (missing_total == 0 ? 0.0 : static_cast<double>(downloaded_again) / missing_total)
            << ")\n";
  EXPECT_GE(killed, kMinKills) << "most kills must land while the repair is still working";
  EXPECT_GE(killed_mid_apply, 1) << "some kills must land between two replaced files";
}

// A player's first install, killed at moments spread over it: the files it had already put in
// place are whole, and the next run downloads only what the killed one had not received.
TEST_F(CrashSafetyTest, KilledFirstInstallIsResumedWithWhatItHadReceived) {
  double duration_ms = 0;
  std::uint64_t install_download = 0;
  for (int run = 0; run < kTimedRuns; ++run) {
    empty_client();
    const unsigned long long mark = realm.nginx().connection_mark();
    const auto started = Clock::now();
    ASSERT_EQ(run_repair(kHangLimit), kRepaired);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    duration_ms = run == 0 ? ms : std::min(duration_ms, ms);
    install_download = chunk_bytes(mark);
  }

  const std::uint64_t in_flight = kStreams * largest_chunk();
  std::uint64_t missing_total = 0;
  std::uint64_t downloaded_again = 0;
  int killed = 0;
  for (int round = 0; round < kFirstInstallRounds; ++round) {
    // Round r kills in the middle of the r-th slice of the uninterrupted install's length.
    const int delay =
        std::max(1, static_cast<int>(duration_ms * (round + 0.5) / kFirstInstallRounds));
    SCOPED_TRACE("killed after " + std::to_string(delay) + " ms");
    empty_client();
    const unsigned long long before_kill = realm.nginx().connection_mark();
    const int interrupted = run_repair(milliseconds(delay));
    const unsigned long long after_kill = realm.nginx().connection_mark();
    ASSERT_TRUE(interrupted == kKilled || interrupted == kRepaired) << "exit code " << interrupted;
    ASSERT_EQ(check_new_or_absent(), std::vector<std::string>{});

    const int recovery = run_repair(kHangLimit);
    ASSERT_TRUE(recovery == kRepaired || recovery == kUpToDate) << "exit code " << recovery;
    ASSERT_EQ(differences_from_published(), std::vector<std::string>{});
    EXPECT_FALSE(file_exists(client + "/.quor_staging"));
    if (interrupted != kKilled) continue;
    ++killed;
    const std::uint64_t served = chunk_bytes(before_kill, after_kill);
    const std::uint64_t missing = install_download - std::min(served, install_download);
    const std::uint64_t again = chunk_bytes(after_kill);
    EXPECT_LE(again, missing + in_flight) << served << " bytes served before the kill";
    missing_total += missing;
    downloaded_again += again;
    std::cout << "[ INFO     ] killed after " << delay << " ms: " << served
              << " bytes served, the next run downloaded " << again << " of the " << missing
              << " still missing\n";
  }
  std::cout << "[ INFO     ] resume: an install downloads " << install_download
            << " bytes of chunks in " << duration_ms << " ms; after " << killed
            << " kills the next runs downloaded " << downloaded_again << " bytes where "
            << missing_total << " were still missing (ratio "
            << (missing_total == 0 ? 0.0 : static_cast<double>(downloaded_again) / missing_total)
            << "; a run that kept nothing would download " << install_download * killed << ")\n";
  EXPECT_GE(killed, kFirstInstallRounds / 2) << "most kills must land while the install works";
}

}  // namespace
}  // namespace quor::test
