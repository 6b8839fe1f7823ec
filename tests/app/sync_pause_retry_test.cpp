// The window's sync runner paused and resumed by the player, and trying again by itself after the
// network failed, against a real realm (nginx on loopback) that a test can take down and bring
// back: a pause stops the downloads at once and keeps what they received, a resume goes on from
// there, a cut service is tried again after a wait that grows (or at once when the realm is seen
// online), without reading the intact files again, and a SECURITY ERROR is never tried again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "app/sync_runner.h"
#include "platform/platform.h"
#include "support/realm_fixture.h"
#include "support/recording_page_host.h"

namespace quor::app {
namespace {

using test::FixtureFile;
using test::InstalledPageHost;
using test::Realm;
using test::RecordingPageHost;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;
constexpr std::uint64_t kInFlight = 8 * 2 * 65536;  // a chunk per stream, with room to spare
const std::vector<std::string> kPublish = {"--chunk-size", "65536", "--level", "1"};

// Six files the update leaves as they are, four it changes.
std::vector<FixtureFile> release(std::uint32_t changed_seed) {
  std::vector<FixtureFile> files;
  for (std::uint32_t i = 0; i < 6; ++i) files.push_back({"base/b" + std::to_string(i) + ".pak", kMiB, 10 + i});
  for (std::uint32_t i = 0; i < 4; ++i) {
    files.push_back({"maps/m" + std::to_string(i) + ".map", kMiB, changed_seed + i});
  }
  return files;
}

// Opens for reading of files in the client folder, outside its staging folder, by path.
class ReadCounter {
 public:
  explicit ReadCounter(std::string client) : client_(std::move(client) + "/") {
    platform::testing::set_io_hook([this](platform::testing::IoOperation operation,
                                          const std::string& path) {
      if (operation == platform::testing::IoOperation::open_for_read &&
          path.compare(0, client_.size(), client_) == 0 &&
          path.find("/.quor_staging") == std::string::npos) {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++reads_[path.substr(client_.size())];
      }
      return 0;
    });
  }
  ~ReadCounter() { platform::testing::set_io_hook({}); }
  std::map<std::string, int> reads() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return reads_;
  }
  void clear() {
    const std::lock_guard<std::mutex> lock(mutex_);
    reads_.clear();
  }

 private:
  std::string client_;
  mutable std::mutex mutex_;
  std::map<std::string, int> reads_;
};

class SyncPauseRetryTest : public ::testing::Test {
 protected:
  SyncPauseRetryTest() { set_limit(0); }
  ~SyncPauseRetryTest() override = default;

  void set_limit(std::uint64_t kib) {
    AppState& state = app_state();
    const std::lock_guard<std::mutex> lock(state.config_mutex);
    state.launcher_config.client_dir = realm_.client_dir();
    state.launcher_config.patch_base_url = realm_.base_url();
    state.launcher_config.download_limit_kib = kib;
    // The player has said Install for this folder: the first run downloads without asking.
    state.install_approved_folder = realm_.client_dir();
  }
  void send(const std::string& action) {
    host_.post_page_message(R"({"action":")" + action + R"("})");
  }
  bool pump_until(const std::function<bool()>& done,
                  std::chrono::milliseconds bound = std::chrono::seconds(120)) {
    return host_.pump_until(done, bound);
  }
  // Events of `type` since `from` (an index into all events).
  std::vector<Json> events_since(std::size_t from, const std::string& type = "") const {
    const std::vector<Json> all = host_.events();
    std::vector<Json> found;
    for (std::size_t i = from; i < all.size(); ++i) {
      if (type.empty() || all[i].at("type") == type) found.push_back(all[i]);
    }
    return found;
  }
  std::size_t event_count() const { return host_.events().size(); }
  bool idle() const { return !app_state().sync_running.load(); }
  // The last telemetry event since `from`, or null.
  Json last_telemetry(std::size_t from) const {
    const std::vector<Json> telemetry = events_since(from, "telemetry");
    return telemetry.empty() ? Json() : telemetry.back();
  }
  bool ended_ready(std::size_t from) const {
    const Json last = last_telemetry(from);
    return idle() && last.is_object() && last.at("phase") == "ready";
  }
  bool downloaded_at_least(std::size_t from, std::uint64_t bytes) const {
    for (const Json& event : events_since(from, "telemetry")) {
      if (event.at("phase") == "downloading" && event.at("bytes_downloaded") >= bytes) return true;
    }
    return false;
  }
  // The failed run's last event since `from`, once the runner is idle; null before.
  Json failure_since(std::size_t from) const {
    const Json last = last_telemetry(from);
    return idle() && last.is_object() && last.at("phase") == "error" ? last : Json();
  }
  void expect_published(const std::vector<FixtureFile>& files) const {
    for (const FixtureFile& file : files) {
      EXPECT_EQ(test::read_file(realm_.client(file.path)), test::read_file(realm_.source(file.path)))
          << file.path;
    }
  }
  void start_retry_timer() { app_state().retry_timer_thread = std::thread(run_retry_timer); }

  Realm realm_{release(100), "1.0.0", kPublish};
  RecordingPageHost host_;
  InstalledPageHost installed_{host_};
};

TEST_F(SyncPauseRetryTest, APauseStopsTheDownloadAtOnceAndAResumeGoesOnFromWhatItReceived) {
  set_limit(512);  // 10 MiB: some twenty seconds
  send("sync");
  ASSERT_TRUE(pump_until([&] { return downloaded_at_least(0, 1 * kMiB); }));

  const std::size_t at_pause = event_count();
  const Clock::time_point paused_at = Clock::now();
  send("pauseSync");
  ASSERT_TRUE(pump_until([&] { return idle() && !events_since(at_pause, "syncPaused").empty(); }));
  // The pause is no failure: the page hears of no error, only that the download is paused.
  for (const Json& event : events_since(at_pause, "telemetry")) {
    EXPECT_NE(event.at("phase"), "error") << event.dump();
  }
  ASSERT_EQ(events_since(at_pause, "syncPaused").size(), 1u);
  EXPECT_EQ(events_since(at_pause, "syncPaused")[0], Json({{"type", "syncPaused"}}));

  // Three seconds after the click nginx has served its last byte to this launcher.
  std::this_thread::sleep_until(paused_at + std::chrono::seconds(3));
  const int lines = realm_.nginx().log_lines();
  const unsigned long long bytes = realm_.nginx().body_bytes_sent();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(realm_.nginx().log_lines(), lines) << "requests answered after the pause";
  EXPECT_EQ(realm_.nginx().body_bytes_sent(), bytes);
  std::printf("[ PAUSE    ] paused after %llu bytes of the download; nginx quiet from then on\n",
              bytes);

  std::vector<Json> before;
  for (const Json& event : events_since(0, "telemetry")) {
    if (event.at("phase") == "downloading") before.push_back(event);
  }
  ASSERT_FALSE(before.empty());
  const std::uint64_t whole = before.front().at("bytes_download_total");
  const std::uint64_t received = before.back().at("bytes_downloaded");

  set_limit(0);
  const std::size_t at_resume = event_count();
  send("resumeSync");
  ASSERT_TRUE(pump_until([&] { return ended_ready(at_resume); }));
  std::vector<Json> after;
  for (const Json& event : events_since(at_resume, "telemetry")) {
    if (event.at("phase") == "downloading") after.push_back(event);
  }
  ASSERT_FALSE(after.empty());
  const std::uint64_t resumed = after.front().at("bytes_resumed");
  // The resumed run's figures go on from the paused ones: the same whole, and what was received
  // (the chunks that came in after the last figure the page saw among it, those cut off not).
  EXPECT_EQ(resumed + after.front().at("bytes_download_total").get<std::uint64_t>(), whole);
  EXPECT_LE(resumed, bytes);
  EXPECT_GE(resumed + kInFlight, received);
  expect_published(release(100));
}

TEST_F(SyncPauseRetryTest, AResumeRightAfterThePauseEndsWithTheGameInstalled) {
  set_limit(512);
  send("sync");
  ASSERT_TRUE(pump_until([&] { return downloaded_at_least(0, 256 * kKiB); }));
  // Both reach the UI thread together: the paused run may still be ending at the resume.
  const std::size_t at_pause = event_count();
  send("pauseSync");
  send("resumeSync");
  set_limit(0);
  ASSERT_TRUE(pump_until([&] { return ended_ready(at_pause); }));
  expect_published(release(100));
  for (const Json& event : events_since(at_pause, "telemetry")) {
    EXPECT_NE(event.at("phase"), "error") << event.dump();
  }
}

// An update cut off mid-download: the runner tries again by itself and the intact files are not
// read again (their stamps vouch for them), only what the update changes.
TEST_F(SyncPauseRetryTest, ACutServiceIsTriedAgainByItselfWithoutReadingTheIntactFilesAgain) {
  send("sync");
  ASSERT_TRUE(pump_until([&] { return ended_ready(0); }));
  realm_.republish(release(200), "1.1.0", kPublish);
  set_limit(512);
  start_retry_timer();

  const std::size_t at_update = event_count();
  send("sync");
  ASSERT_TRUE(pump_until([&] { return downloaded_at_least(at_update, 512 * kKiB); }));
  realm_.nginx().stop_serving();
  ASSERT_TRUE(pump_until([&] { return failure_since(at_update).is_object(); }));
  const Json failure = failure_since(at_update).at("failure");
  const std::string kind = failure.at("kind");
  EXPECT_TRUE(kind == "service_unreachable" || kind == "transfer_cut") << failure.dump();
  EXPECT_EQ(failure.at("retried"), true);
  EXPECT_EQ(failure.at("retry_in_sec"), 5);
  EXPECT_TRUE(events_since(at_update, "syncPaused").empty());

  ReadCounter reads(realm_.client_dir());
  realm_.nginx().serve_again();
  set_limit(0);
  const std::size_t at_retry = event_count();
  const Clock::time_point failed_at = Clock::now();
  // Nobody presses anything: the retry timer's try after five seconds finishes the update.
  ASSERT_TRUE(pump_until([&] { return ended_ready(at_retry); }));
  const double waited = std::chrono::duration<double>(Clock::now() - failed_at).count();
  EXPECT_EQ(events_since(at_retry, "telemetry").front().at("phase"), "checking");
  expect_published(release(200));

  int intact_reads = 0, changed_reads = 0;
  for (const auto& [path, count] : reads.reads()) {
    (path.rfind("base/", 0) == 0 ? intact_reads : changed_reads) += count;
  }
  EXPECT_EQ(intact_reads, 0) << "the retry read files the stamps vouch for";
  // What a forced full check reads, for comparison.
  reads.clear();
  const std::size_t at_full = event_count();
  host_.post_page_message(R"({"action":"sync","force":true})");
  ASSERT_TRUE(pump_until([&] { return ended_ready(at_full); }));
  int full_reads = 0;
  for (const auto& [path, count] : reads.reads()) full_reads += count;
  std::printf("[ RETRY    ] tried again %.1f s after the cut; the retry opened %d intact and %d "
              "changed files (a full check opens %d)\n",
              waited, intact_reads, changed_reads, full_reads);
  EXPECT_GE(full_reads, 10);
}

TEST_F(SyncPauseRetryTest, TheRealmSeenOnlineAgainIsTriedAtOnce) {
  realm_.nginx().stop_serving();
  note_realm_status(true);  // as the poller saw it before the realm went down
  send("sync");
  ASSERT_TRUE(pump_until([&] { return failure_since(0).is_object(); }));
  EXPECT_EQ(failure_since(0).at("failure").at("kind"), "service_unreachable")
      << failure_since(0).dump();
  EXPECT_TRUE(app_state().sync_retry_armed);

  realm_.nginx().serve_again();
  // No retry timer runs here: only the realm's status can start the try.
  const std::size_t at_online = event_count();
  note_realm_status(true);
  EXPECT_FALSE(app_state().sync_retry_due) << "online all along is no news";
  note_realm_status(false);
  note_realm_status(true);
  EXPECT_TRUE(app_state().sync_retry_due);
  ASSERT_TRUE(pump_until([&] { return ended_ready(at_online); }));
  expect_published(release(100));
  EXPECT_FALSE(app_state().sync_retry_armed);
}

TEST_F(SyncPauseRetryTest, TheWaitGrowsWithEachFailureInARowAndStartsAgainAfterAGoodRun) {
  realm_.nginx().stop_serving();
  const auto fail_once = [&](const std::string& action) {
    const std::size_t from = event_count();
    send(action);
    EXPECT_TRUE(pump_until([&] { return failure_since(from).is_object(); })) << action;
    const Json last = failure_since(from);
    return last.is_object() ? last.at("failure").at("retry_in_sec").get<int>() : -1;
  };
  EXPECT_EQ(fail_once("sync"), 5);
  EXPECT_EQ(fail_once("retrySync"), 15);  // the player's Retry Now
  EXPECT_EQ(fail_once("retrySync"), 30);
  EXPECT_EQ(fail_once("sync"), 60);  // VERIFY & REPAIR takes the try's place
  EXPECT_EQ(fail_once("retrySync"), 60);

  realm_.nginx().serve_again();
  const std::size_t from = event_count();
  send("retrySync");
  ASSERT_TRUE(pump_until([&] { return ended_ready(from); }));
  EXPECT_FALSE(app_state().sync_retry_armed);
  realm_.nginx().stop_serving();
  EXPECT_EQ(fail_once("sync"), 5);
}

TEST_F(SyncPauseRetryTest, APauseBetweenTriesCallsTheNextOneOffUntilTheResume) {
  realm_.nginx().stop_serving();
  send("sync");
  ASSERT_TRUE(pump_until([&] { return failure_since(0).is_object(); }));
  ASSERT_TRUE(app_state().sync_retry_armed);

  const std::size_t at_pause = event_count();
  send("pauseSync");
  ASSERT_TRUE(pump_until([&] { return !events_since(at_pause, "syncPaused").empty(); }));
  EXPECT_FALSE(app_state().sync_retry_armed);
  realm_.nginx().serve_again();
  note_realm_status(false);
  note_realm_status(true);
  pump_until([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_TRUE(events_since(at_pause, "telemetry").empty()) << "a try started while paused";

  send("resumeSync");
  ASSERT_TRUE(pump_until([&] { return ended_ready(at_pause); }));
  expect_published(release(100));
}

TEST_F(SyncPauseRetryTest, ASecurityErrorIsNeverTriedAgain) {
  test::write_file(realm_.service("release.json.sig"), std::string(128, '0') + "\n");
  start_retry_timer();
  send("sync");
  ASSERT_TRUE(pump_until([&] { return failure_since(0).is_object(); }));
  const Json last = failure_since(0);
  EXPECT_NE(last.at("error").get<std::string>().find("SECURITY ERROR"), std::string::npos);
  EXPECT_EQ(last.at("failure").at("kind"), "security");
  EXPECT_EQ(last.at("failure").at("retried"), false);
  EXPECT_EQ(last.at("failure").at("retry_in_sec"), 0);
  EXPECT_FALSE(app_state().sync_retry_armed);
  note_realm_status(false);
  note_realm_status(true);
  EXPECT_FALSE(app_state().sync_retry_due);
}

TEST_F(SyncPauseRetryTest, APauseOrResumeWithNothingToPauseDoesNothing) {
  send("pauseSync");
  pump_until([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_TRUE(host_.events().empty());
  EXPECT_FALSE(app_state().sync_thread.joinable());
}

}  // namespace
}  // namespace quor::app
