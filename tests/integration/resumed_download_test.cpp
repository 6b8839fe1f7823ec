// A download stopped part-way and taken up again by the next run: the next run tells how much of
// the download the stopped one had already received (bytes_resumed), so that with what it still
// downloads the figures add up to the whole download, as the player saw it before the stop; and
// it does not hash again the files the stopped run found intact.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "quor/patch/sync.h"
#include "support/realm_fixture.h"

namespace quor::test {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kStreams = 8;
constexpr std::uint64_t kChunk = 65536;

std::vector<FixtureFile> four_mib_client() {
  std::vector<FixtureFile> files;
  for (std::uint32_t i = 0; i < 4; ++i) files.push_back({"data/p" + std::to_string(i) + ".pak", kMiB, 70 + i});
  return files;
}

struct RunSeen {
  patch::SyncResult result;
  std::vector<patch::TelemetryEvent> downloading;  // its "downloading" events
};

// One run at `limit_kib`; it stops itself once `stop_after` bytes came (0: never).
RunSeen run(const Realm& realm, std::uint64_t limit_kib, std::uint64_t stop_after) {
  RunSeen out;
  std::atomic<bool> cancel{false};
  const patch::TelemetryCallback watch = [&](const patch::TelemetryEvent& event) {
    if (event.phase != "downloading") return;
    out.downloading.push_back(event);
    if (stop_after != 0 && event.bytes_downloaded >= stop_after) cancel = true;
  };
  patch::SyncOptions options;
  options.download_limit_kib = limit_kib;
  out.result = patch::sync_client(realm.client_dir(), "", realm.base_url(), false, false, watch,
                                  {}, &cancel, options);
  return out;
}

TEST(ResumedDownload, TheNextRunCountsWhatTheStoppedOneReceived) {
  Realm realm{four_mib_client(), "1.0.0", {"--chunk-size", "65536", "--level", "1"}};
  // About four seconds of download, stopped after a third of it.
  const RunSeen stopped = run(realm, 1024, 1300 * 1024);
  ASSERT_FALSE(stopped.result.ok);
  ASSERT_FALSE(stopped.downloading.empty());
  const std::uint64_t whole = stopped.downloading.front().bytes_download_total;
  const std::uint64_t received = stopped.downloading.back().bytes_downloaded;
  ASSERT_GT(whole, 3 * kMiB);
  ASSERT_LT(received, whole);
  for (const patch::TelemetryEvent& event : stopped.downloading) EXPECT_EQ(event.bytes_resumed, 0u);

  // The stopped run's connections are those accepted before this mark.
  const unsigned long long after_stop = realm.nginx().connection_mark();
  const RunSeen resumed = run(realm, 0, 0);
  ASSERT_TRUE(resumed.result.ok) << resumed.result.error;
  ASSERT_FALSE(resumed.downloading.empty());
  const patch::TelemetryEvent& first = resumed.downloading.front();
  // What was received whole is kept; at most the chunks in flight at the stop are lost. Chunks
  // that came in between the stopped run's last figure and its end count too, so the bound above
  // is what nginx sent it.
  EXPECT_GT(first.bytes_resumed, 0u);
  EXPECT_LE(first.bytes_resumed, realm.nginx().body_bytes_sent_between("/chunks/", 0, after_stop));
  EXPECT_GE(first.bytes_resumed + kStreams * kChunk * 2, received);
  EXPECT_EQ(first.bytes_resumed + first.bytes_download_total, whole)
      << "the figures of the two runs add up to one download";
  for (const patch::TelemetryEvent& event : resumed.downloading) {
    EXPECT_EQ(event.bytes_resumed, first.bytes_resumed);
  }
  EXPECT_EQ(resumed.result.dl_bytes, first.bytes_download_total);
  for (const FixtureFile& file : four_mib_client()) {
    EXPECT_EQ(read_file(realm.client(file.path)), read_file(realm.source(file.path))) << file.path;
  }

  // Nothing was left to resume from.
  const RunSeen again = run(realm, 0, 0);
  ASSERT_TRUE(again.result.ok);
  for (const patch::TelemetryEvent& event : again.downloading) EXPECT_EQ(event.bytes_resumed, 0u);
}

// A game an older release installed, without stamps of this launcher's (a data folder made anew),
// that lacks some files of the new release: the first run hashes the files the release changed
// since, then the service goes down mid-download. The next run, once the service is back, reads
// none of the files the first one found intact.
TEST(ResumedDownload, ARunAfterACutDoesNotHashTheIntactFilesAgain) {
  std::vector<FixtureFile> files = four_mib_client();
  for (std::uint32_t i = 0; i < 6; ++i) {
    files.push_back({"base/b" + std::to_string(i) + ".pak", kMiB, 90 + i});
  }
  Realm realm{files, "1.0.0", {"--chunk-size", "65536", "--level", "1"}};
  for (std::uint32_t i = 0; i < 6; ++i) {
    const std::string path = "base/b" + std::to_string(i) + ".pak";
    write_file(realm.client(path), read_file(realm.source(path)));
  }
  write_file(realm.client(".quor_version"), "0.9.0\n");
  std::mutex lock;
  std::map<std::string, int> reads;
  platform::testing::set_io_hook([&](platform::testing::IoOperation operation,
                                     const std::string& path) {
    const std::string base = realm.client("base/");
    if (operation == platform::testing::IoOperation::open_for_read &&
        path.compare(0, base.size(), base) == 0) {
      const std::lock_guard<std::mutex> guard(lock);
      ++reads[path];
    }
    return 0;
  });
  const auto intact_reads = [&] {
    const std::lock_guard<std::mutex> guard(lock);
    int total = 0;
    for (const auto& [path, count] : reads) total += count;
    reads.clear();
    return total;
  };

  std::atomic<bool> cut{false};
  const patch::TelemetryCallback cut_off = [&](const patch::TelemetryEvent& event) {
    if (event.phase == "downloading" && event.bytes_downloaded >= 512 * 1024 && !cut.exchange(true)) {
      realm.nginx().stop_serving();
    }
  };
  patch::SyncOptions slow;
  slow.download_limit_kib = 1024;
  const patch::SyncResult failed = patch::sync_client(realm.client_dir(), "", realm.base_url(),
                                                      false, false, cut_off, {}, nullptr, slow);
  ASSERT_TRUE(cut.load());
  ASSERT_FALSE(failed.ok);
  EXPECT_NE(failed.error.find("Chunk download failed"), std::string::npos) << failed.error;
  EXPECT_EQ(failed.files_verified, 6u);
  EXPECT_GE(intact_reads(), 6) << "the first run hashes the files it finds";

  realm.nginx().serve_again();
  const patch::SyncResult retried = realm.sync();
  ASSERT_TRUE(retried.ok) << retried.error;
  EXPECT_EQ(intact_reads(), 0) << "the retry hashed intact files again";
  EXPECT_EQ(retried.files_verified, 6u);
  platform::testing::set_io_hook({});
  for (const FixtureFile& file : files) {
    EXPECT_EQ(read_file(realm.client(file.path)), read_file(realm.source(file.path))) << file.path;
  }
}

}  // namespace
}  // namespace quor::test
