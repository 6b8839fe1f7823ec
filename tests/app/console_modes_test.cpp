// The bench mode in-process against a served demo realm (signed with the test key), and the
// terminal progress line.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "app/cli.h"
#include "app/console_progress.h"
#include "platform/platform.h"
#include "support/realm_fixture.h"
#include "support/still_budget_clock.h"
#include "support/temp_dir.h"


namespace quor::app {
namespace {

struct Captured {
  int exit_code;
  std::string out;
  std::string err;
};

Captured run_captured(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"Quor_Launcher"};
  argv.insert(argv.end(), args.begin(), args.end());
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int code = run_launcher(argv);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  return {code, out, err};
}

bool matches(const std::string& text, const char* pattern) {
  return std::regex_match(text, std::regex(pattern));
}

TEST(BenchModeTest, RepairsThenFindsTheFolderUpToDate) {
  test::Realm realm(test::small_client());
  const Captured first = run_captured({"--bench-verify", realm.base_url(), realm.client()});
  EXPECT_EQ(first.exit_code, 0) << first.out;
  EXPECT_TRUE(matches(first.out,
                      R"(\[BENCH_VERIFY\] ok=1 up_to_date=0 verified=\d+ updated=[1-9]\d* )"
                      R"(ms=\d+\.\d err=\n)"))
      << first.out;
  EXPECT_EQ(first.err, "");

  const Captured second =
      run_captured({"--BENCH-VERIFY", realm.base_url(), realm.client(), "--full"});
  EXPECT_EQ(second.exit_code, 0) << second.out;
  EXPECT_TRUE(matches(
      second.out, R"(\[BENCH_VERIFY\] ok=1 up_to_date=1 verified=7 updated=0 ms=\d+\.\d err=\n)"))
      << second.out;
}

// Damage that keeps the size is invisible to the fast path once the folder is at the release's
// version; only a full check reads the bytes, whatever the case of the option word.
TEST(BenchModeTest, FullCheckInAnyCaseFindsSameSizeDamage) {
  test::Realm realm(test::small_client());
  ASSERT_EQ(run_captured({"--bench-verify", realm.base_url(), realm.client()}).exit_code, 0);
  const std::string castle = realm.client("maps/castle.map");
  const std::string published = test::read_file(castle);
  const auto damage = [&] {
    std::string bytes = published;
    bytes[1000] = static_cast<char>(bytes[1000] ^ 0x5a);
    test::write_file(castle, bytes);
  };

  damage();
  const Captured fast = run_captured({"--bench-verify", realm.base_url(), realm.client()});
  EXPECT_TRUE(matches(fast.out, R"(\[BENCH_VERIFY\] ok=1 up_to_date=1 verified=7 updated=0 .*\n)"))
      << fast.out;
  for (const char* word : {"--full", "--FULL", "--Full"}) {
    SCOPED_TRACE(word);
    damage();
    const Captured full = run_captured({"--bench-verify", realm.base_url(), realm.client(), word});
    EXPECT_EQ(full.exit_code, 0) << full.out;
    EXPECT_TRUE(matches(full.out, R"(\[BENCH_VERIFY\] ok=1 up_to_date=0 verified=6 updated=1 .*\n)"))
        << full.out;
    EXPECT_EQ(test::read_file(castle), published);
  }
}

TEST(BenchModeTest, WithoutArgumentsTakesServiceAndFolderFromThePreferences) {
  test::Realm realm(test::small_client());
  ASSERT_TRUE(realm.sync().ok);  // the folder now holds engine.exe, so the preferences may name it
  // The realm has put XDG_DATA_HOME into its own data folder.
  platform::write_file_atomically(
      platform::data_dir() + "/launcher_config.json",
      "{\"client_dir\": \"" + realm.client() + "\", \"patch_base_url\": \"" + realm.base_url() +
          "\"}");
  for (const auto& args : std::vector<std::vector<std::string>>{{"--bench-verify"},
                                                                {"--bench-verify", "--FULL"}}) {
    const Captured result = run_captured(args);
    EXPECT_EQ(result.exit_code, 0) << result.out;
    EXPECT_TRUE(matches(result.out, R"(\[BENCH_VERIFY\] ok=1 up_to_date=1 verified=7 .*\n)"))
        << result.out;
  }
}

TEST(BenchModeTest, AnEngineExceptionEndsWithItsTextAndCodeOne) {
  test::Realm realm(test::small_client());
  // Signed and valid JSON, but game_version is a number: the engine throws a type error.
  realm.edit_release([](nlohmann::json& release) { release["game_version"] = 5; });
  const Captured result = run_captured({"--bench-verify", realm.base_url(), realm.client()});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "") << "no summary line after an exception";
  EXPECT_NE(result.err.find("type must be string"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.back(), '\n');
}

// --limit-rate after the service address and the folder, before or after --full, holds the
// install to the limit through one budget for everything it downloads, its documents and all its
// chunk streams. The budget's clock stands still here and records what the run would have waited
// for: the whole download paid for at the limit, less the budget's short burst.
TEST(BenchModeTest, LimitRateHoldsTheWholeDownloadToTheLimit) {
  const std::vector<std::vector<std::string>> options = {
      {"--limit-rate", "1024"}, {"--full", "--limit-rate", "1024"},
      {"--LIMIT-RATE", "1024", "--FULL"}};
  for (const auto& words : options) {
    SCOPED_TRACE(words[0] + " " + words[1]);
    test::Realm realm(test::small_client());
    test::StillClock clock;
    std::vector<std::string> args{"--bench-verify", realm.base_url(), realm.client()};
    args.insert(args.end(), words.begin(), words.end());
    const Captured result = run_captured(args);
    EXPECT_EQ(result.exit_code, 0) << result.out;
    EXPECT_TRUE(matches(result.out, R"(\[BENCH_VERIFY\] ok=1 up_to_date=0 .*\n)")) << result.out;
    const double all_bytes = static_cast<double>(realm.nginx().body_bytes_sent_between("/", 0));
    ASSERT_GT(all_bytes, 0.1 * 1048576) << "more than the burst";
    EXPECT_NEAR(clock.latest_wait_s(), all_bytes / 1048576 - 0.05, 0.001);
  }
}

// ---- The terminal progress line ----------------------------------------------------------------

std::string drawn(const std::vector<patch::TelemetryEvent>& events, bool end) {
  test::TempDir dir;
  const std::string path = dir / "line.txt";
  ProgressLine line;
  line.out = std::fopen(path.c_str(), "wb");
  for (const auto& event : events) draw_progress(line, event);
  if (end) end_progress(line);
  std::fclose(line.out);
  return test::read_file(path);
}

TEST(ConsoleProgressTest, RedrawsOneLineAndEndsIt) {
  patch::TelemetryEvent verifying;
  verifying.phase = "verifying";
  verifying.files_done = 3;
  verifying.files_total = 7;
  verifying.mbps = 12.345;
  patch::TelemetryEvent ready = verifying;
  ready.phase = "ready";
  ready.files_done = 7;

  EXPECT_EQ(format_progress(verifying), "verifying  files 3/7  chunks 0/0  12.3 MiB/s");
  EXPECT_EQ(drawn({verifying, ready}, true),
            "\rverifying  files 3/7  chunks 0/0  12.3 MiB/s\x1b[K"
            "\rready  files 7/7  chunks 0/0  12.3 MiB/s\x1b[K\n");
  // Within one phase, events closer together than a redraw are skipped.
  EXPECT_EQ(drawn({verifying, verifying, verifying}, false),
            "\rverifying  files 3/7  chunks 0/0  12.3 MiB/s\x1b[K");
  EXPECT_EQ(drawn({}, true), "") << "no line, nothing to end";
}

// While files are applied the line tells how many of how many, the bytes, and the time left at
// the pace since the phase began.
TEST(ConsoleProgressTest, ApplyingShowsFilesBytesAndTheTimeLeft) {
  const struct {
    std::uint64_t files, bytes_mib;
    double seconds;
    const char* expected;
  } cases[] = {
      {0, 0, 0.0, "applying  files 0/300  0.0/1024.0 MiB  ETA --:--"},
      {150, 512, 2.0, "applying  files 150/300  512.0/1024.0 MiB  ETA 0:02"},
      {30, 100, 75.0, "applying  files 30/300  100.0/1024.0 MiB  ETA 11:33"},
      {1, 1, 10.0, "applying  files 1/300  1.0/1024.0 MiB  ETA 2:50:30"},
      {300, 1024, 9.0, "applying  files 300/300  1024.0/1024.0 MiB  ETA 0:00"},
  };
  for (const auto& c : cases) {
    patch::TelemetryEvent applying;
    applying.phase = "applying";
    applying.current_file = "data/pack000/file000001.dat";
    applying.files_applied = c.files;
    applying.files_to_apply = 300;
    applying.bytes_applied = c.bytes_mib * 1048576;
    applying.bytes_to_apply = 1024 * 1048576ull;
    EXPECT_EQ(format_progress(applying, c.seconds), c.expected);
  }
}

// Between the self-test's runs the transcript prints on the terminal too: the line must be gone
// by the time a run has ended, whichever way it ended.
TEST(ConsoleProgressTest, CallbackErasesTheLineWhenARunEnds) {
  for (const char* last : {"ready", "error"}) {
    test::TempDir dir;
    const std::string path = dir / "line.txt";
    ProgressLine line;
    line.out = std::fopen(path.c_str(), "wb");
    const patch::TelemetryCallback callback = progress_callback(line);
    patch::TelemetryEvent event;
    event.phase = "downloading";
    event.chunks_total = 4;
    callback(event);
    event.phase = last;
    callback(event);
    EXPECT_FALSE(line.shown) << last;
    std::fclose(line.out);
    EXPECT_EQ(test::read_file(path),
              "\rdownloading  files 0/0  chunks 0/4  0.0 MiB/s\x1b[K\r\x1b[K")
        << last;
  }
}

}  // namespace
}  // namespace quor::app
