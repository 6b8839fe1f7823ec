// The player's download limit over whole runs against a real nginx: every byte a run downloads
// draws from the one budget -- the documents, the chunks, a new launcher -- and under a low limit
// fewer chunk streams run. The budget's clock stands still (support/still_budget_clock.h) and
// records what a run would have waited for, so no test waits for the limit itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "patch/sha256.h"
#include "quor/patch/sync.h"
#include "support/holding_proxy.h"
#include "support/realm_fixture.h"
#include "support/still_budget_clock.h"
#include "support/temp_dir.h"

namespace quor::test {
namespace {

namespace fs = std::filesystem;
using patch::SyncResult;
using patch::TelemetryEvent;

constexpr double kBurstS = 0.05;  // what the budget lets through at once

patch::SyncOptions limited_to(std::uint64_t kib_per_second) {
  patch::SyncOptions options;
  options.download_limit_kib = kib_per_second;
  return options;
}

SyncResult sync_limited(const std::string& client, const std::string& base_url,
                        std::uint64_t kib_per_second, std::vector<TelemetryEvent>* events = nullptr,
                        const std::string& launcher = "",
                        const std::atomic<bool>* cancel = nullptr) {
  return patch::sync_client(
      client, launcher, base_url, false, !launcher.empty(),
      [events](const TelemetryEvent& e) {
        if (events != nullptr) events->push_back(e);
      },
      {}, cancel, limited_to(kib_per_second));
}

// Seconds the budget must have waited for `bytes` at `kib_per_second`, less its burst.
double paid_for(unsigned long long bytes, std::uint64_t kib_per_second) {
  return std::max(0.0, static_cast<double>(bytes) / (1024.0 * static_cast<double>(kib_per_second)) -
                           kBurstS);
}

// At 1 KiB/s every byte shows: a document of a few KiB is seconds of budget. Whatever the run
// fetched -- the chunks or none, the manifest or not -- the budget paid for all of it, as nginx
// counted it.
TEST(DownloadLimit, EveryDocumentOfARunDrawsFromTheBudget) {
  constexpr std::uint64_t kLimit = 1;
  const struct {
    const char* name;
    // Puts the client folder into the state the limited run starts from.
    void (*prepare)(const Realm& realm);
    bool chunks;    // whether the run downloads chunks
    bool manifest;  // whether it downloads the manifest
  } cases[] = {
      {"up to date: the release, its signature, the changelog and the index",
       [](const Realm& realm) { ASSERT_TRUE(realm.sync().ok); }, false, false},
      {"a file grown at its end, no lists kept: its chunks are all in place, the manifest "
       "still comes",
       [](const Realm& realm) {
         ASSERT_TRUE(realm.sync().ok);
         fs::remove_all(realm.data_dir() + "/Quor/documents");
         write_file(realm.client("maps/castle.map"),
                    read_file(realm.client("maps/castle.map")) + "appended");
       },
       false, true},
      {"a file grown at its end: the manifest is the one the data folder kept",
       [](const Realm& realm) {
         ASSERT_TRUE(realm.sync().ok);
         write_file(realm.client("maps/castle.map"),
                    read_file(realm.client("maps/castle.map")) + "appended");
       },
       false, false},
      {"a first install: documents and chunks", [](const Realm&) {}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Realm realm(small_client());
    c.prepare(realm);
    const unsigned long long mark = realm.nginx().connection_mark();
    StillClock clock;
    const SyncResult run = sync_limited(realm.client_dir(), realm.base_url(), kLimit);
    ASSERT_TRUE(run.ok) << run.error;

    const unsigned long long all = realm.nginx().body_bytes_sent_between("/", mark);
    const unsigned long long chunks = realm.nginx().body_bytes_sent_between("/chunks/", mark);
    const unsigned long long manifest = realm.nginx().body_bytes_sent_between(
        "/" + realm.document_address("manifest_zst_url"), mark);
    EXPECT_EQ(chunks > 0, c.chunks) << chunks;
    EXPECT_EQ(manifest > 0, c.manifest) << manifest;
    EXPECT_GT(all - chunks, 1024u) << "documents of more than a second at the limit";
    EXPECT_NEAR(clock.latest_wait_s(), paid_for(all, kLimit), 0.002)
        << all << " bytes sent, " << chunks << " of them chunks";
  }
}

// A realm announcing a newer launcher. The new launcher is a shell script that ends at once: the
// swap process it is started as does nothing.
class LimitedSelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(launcher, "old launcher bytes");
    new_launcher = "#!/bin/sh\nexit 0\n#" + std::string(200000, 'x') + "\n";
    write_file(realm.service("launcher-new"), new_launcher);
    announce(realm.base_url() + "/launcher-new");
  }
  void announce(const std::string& url) {
    realm.edit_release([&](Json& release) {
      release["launcher_version_linux"] = "2.1.9";
      release["launcher_url_linux"] = url;
      release["launcher_sha256_linux"] =
          patch::sha256_hex(new_launcher.data(), new_launcher.size());
    });
  }
  std::string staged() const { return realm.data_dir() + "/Quor/Quor_Launcher.staged"; }

  Realm realm{small_client()};
  TempDir launcher_dir;
  std::string launcher = launcher_dir / "Quor_Launcher";
  std::string new_launcher;
};

TEST_F(LimitedSelfUpdate, TheNewLauncherDrawsFromTheBudget) {
  constexpr std::uint64_t kLimit = 64;
  const unsigned long long mark = realm.nginx().connection_mark();
  StillClock clock;
  const SyncResult run = sync_limited(realm.client_dir(), realm.base_url(), kLimit, nullptr,
                                      launcher);
  ASSERT_TRUE(run.self_update_started) << run.error;
  EXPECT_EQ(read_file(staged()), new_launcher);
  const unsigned long long all = realm.nginx().body_bytes_sent_between("/", mark);
  ASSERT_EQ(realm.nginx().body_bytes_sent_between("/launcher-new", mark), new_launcher.size());
  EXPECT_NEAR(clock.latest_wait_s(), paid_for(all, kLimit), 0.001)
      << all << " bytes sent, " << new_launcher.size() << " of them the launcher";
}

// The launcher's download is on its way (its request waits at a proxy) when the player stops the
// run: it ends there, the update is abandoned, nothing is staged, and the run ends cancelled.
TEST_F(LimitedSelfUpdate, ALauncherDownloadStopsWhenTheRunIsCancelled) {
  HoldingProxy proxy(realm.nginx().port(),
                     [](const std::string& path) { return path == "/launcher-new"; });
  announce(proxy.base_url() + "/launcher-new");
  std::atomic<bool> cancel{false};
  std::vector<TelemetryEvent> events;
  SyncResult run;
  std::thread sync([&] {
    run = sync_limited(realm.client_dir(), realm.base_url(), 64, &events, launcher, &cancel);
  });
  const bool held = proxy.wait_until_holding();
  cancel = true;
  proxy.open_gate();
  sync.join();
  ASSERT_TRUE(held) << "the launcher was never asked for";

  EXPECT_FALSE(run.self_update_started);
  EXPECT_FALSE(run.ok);
  EXPECT_EQ(run.error, "Cancelled");
  EXPECT_FALSE(file_exists(staged()));
  EXPECT_EQ(read_file(launcher), "old launcher bytes");
  EXPECT_EQ(proxy.requests(), std::vector<std::string>{"/launcher-new"}) << "asked for once";
  const bool self_updating = std::any_of(events.begin(), events.end(), [](const TelemetryEvent& e) {
    return e.phase == "self_updating";
  });
  EXPECT_TRUE(self_updating);
}

// Under a limit every chunk stream gets at least 128 KiB/s: below 1 MiB/s fewer streams run. The
// chunk requests wait at a proxy until the test has seen how many came at once.
TEST(DownloadLimit, UnderALowLimitFewerStreamsRun) {
  const struct {
    std::uint64_t kib_per_second;
    std::size_t streams;
  } cases[] = {
      {256, 2}, {128, 1}, {100, 1}, {1000, 7}, {0, 8},
  };
  // 17 chunks of 64 KiB, each of its own bytes: more than the most streams a run starts.
  Realm realm({{"engine.exe", 4096, 1}, {"data/pack.bin", 16 * 65536, 2}});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.kib_per_second) + " KiB/s");
    const std::string client = realm.root() + "/client-" + std::to_string(c.kib_per_second);
    fs::create_directories(client);
    HoldingProxy proxy(realm.nginx().port(), [](const std::string& path) {
      return path.rfind("/chunks/", 0) == 0;
    });
    const auto chunk_requests = [&proxy] {
      const std::vector<std::string> paths = proxy.requests();
      return static_cast<std::size_t>(std::count_if(
          paths.begin(), paths.end(), [](const std::string& p) { return p.rfind("/chunks/", 0) == 0; }));
    };
    StillClock clock;
    std::vector<TelemetryEvent> events;
    SyncResult run;
    std::thread sync(
        [&] { run = sync_limited(client, proxy.base_url(), c.kib_per_second, &events); });
    // Every stream asks for its first chunk, and waits at the proxy. Once the expected number
    // came, a moment more shows no other stream is on its way.
    for (int i = 0; i < 6000 && chunk_requests() < c.streams; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::size_t at_once = chunk_requests();
    proxy.open_gate();
    sync.join();

    EXPECT_EQ(at_once, c.streams);
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(chunk_requests(), 17u);
    std::int32_t most = 0;
    for (const TelemetryEvent& e : events) {
      if (e.phase == "downloading") most = std::max(most, e.active_streams);
    }
    EXPECT_LE(most, static_cast<std::int32_t>(c.streams)) << "active streams in the telemetry";
    EXPECT_GE(most, 1);
  }
}

}  // namespace
}  // namespace quor::test
