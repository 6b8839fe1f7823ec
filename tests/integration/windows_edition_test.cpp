// The Windows edition's Quor_Launcher.exe under 64-bit Wine against a realm served by nginx on
// loopback, side by side with the Linux build on the same realm: the console modes print the
// same lines with the same exit codes, and the Windows launcher leaves its client folder byte for
// byte as published.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/client_fixture.h"
#include "support/folder_state.h"
#include "support/process_runner.h"
#include "support/temp_dir.h"
#include "support/windows_launcher.h"

namespace quor::test {
namespace {

namespace fs = std::filesystem;

const std::vector<FixtureFile> kClient = {
    {"engine.exe", 200000, 1},      {"data/ui/panel.dds", 70000, 2},
    {"maps/castle.map", 300000, 3}, {"maps/field.map", 5000, 4},
    {"sound/a.ogg", 0, 5},          {"sound/b.ogg", 131072, 6},
    {"readme.txt", 100, 7},
};

// What a run printed, with the times (the only thing that may differ) taken out.
struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

std::string without_times(const std::string& text) {
  static const std::regex times(R"((ms=)[0-9.e+]+)");
  return std::regex_replace(without_carriage_returns(text), times, "$1T");
}

Outcome outcome_of(const ProcessOutput& output) {
  return {output.exit_code, without_times(output.out), without_times(output.err)};
}

void expect_same(const Outcome& linux_run, const Outcome& windows_run, const std::string& step) {
  EXPECT_EQ(windows_run.exit_code, linux_run.exit_code) << step;
  EXPECT_EQ(windows_run.out, linux_run.out) << step;
  EXPECT_EQ(windows_run.err, linux_run.err) << step;
}

class WindowsEditionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The Windows launcher's data folder belongs to this test alone (the tests of this program
    // hold one lock); a stamp cache left by an earlier test must not vouch for anything here.
    fs::remove_all(windows_data_dir());
    fs::create_directories(linux_data);
  }

  // Both launchers with the same words; a folder argument names each edition's own folder.
  struct Pair {
    Outcome linux_run, windows_run;
  };
  Pair run_both(const std::vector<std::string>& words, bool with_folders) {
    std::vector<std::string> linux_args = words, windows_args = words;
    if (with_folders) {
      linux_args.insert(linux_args.begin() + 1, {realm.base_url(), linux_client});
      windows_args.insert(windows_args.begin() + 1,
                          {realm.base_url(), windows_path(windows_client)});
    }
    const Pair pair{outcome_of(run_process(QUOR_LAUNCHER_BINARY, linux_args,
                                           {{"XDG_DATA_HOME", linux_data}})),
                    outcome_of(run_windows_launcher(windows_args))};
    return pair;
  }

  void expect_published_bytes(const std::string& client) {
    for (const FixtureFile& file : kClient) {
      const std::string path = client + "/" + file.path;
      ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << path;
      EXPECT_EQ(read_file(path), read_file(realm.source(file.path))) << file.path;
    }
  }

  DevKeyRealm realm{kClient};
  TempDir folders{"quor-win-edition"};
  const std::string linux_client = folders / "linux-client";
  const std::string windows_client = folders / "windows-client";
  const std::string linux_data = folders / "linux-data";
};

// Install, fast path, repair of damaged files and the full check: the same lines, the same exit
// codes, and the published bytes in the Windows launcher's folder after every repair.
TEST_F(WindowsEditionTest, BenchVerifyMatchesTheLinuxBuildStepByStep) {
  Pair install = run_both({"--bench-verify"}, true);
  expect_same(install.linux_run, install.windows_run, "first install");
  EXPECT_EQ(install.windows_run.out,
            "[BENCH_VERIFY] ok=1 up_to_date=0 verified=0 updated=7 ms=T err=\n");
  expect_published_bytes(windows_client);

  Pair fast = run_both({"--bench-verify"}, true);
  expect_same(fast.linux_run, fast.windows_run, "fast path");
  EXPECT_EQ(fast.windows_run.out,
            "[BENCH_VERIFY] ok=1 up_to_date=1 verified=7 updated=0 ms=T err=\n");

  // Damage three ways in both folders: one file cut short, one gone, one grown.
  for (const std::string& client : {linux_client, windows_client}) {
    fs::resize_file(client + "/maps/castle.map", 1000);
    fs::remove(client + "/sound/b.ogg");
    write_file(client + "/readme.txt", read_file(client + "/readme.txt") + "tampered");
  }
  Pair repair = run_both({"--bench-verify"}, true);
  expect_same(repair.linux_run, repair.windows_run, "repair");
  EXPECT_NE(repair.windows_run.out.find("ok=1 up_to_date=0"), std::string::npos);
  expect_published_bytes(windows_client);

  // Damage that keeps the size is found by the full check alone.
  for (const std::string& client : {linux_client, windows_client}) {
    std::string bytes = read_file(client + "/maps/field.map");
    bytes[100] = static_cast<char>(bytes[100] ^ 0x20);
    write_file(client + "/maps/field.map", bytes);
  }
  Pair full = run_both({"--bench-verify", "--FULL"}, true);
  expect_same(full.linux_run, full.windows_run, "full check");
  EXPECT_EQ(full.windows_run.out,
            "[BENCH_VERIFY] ok=1 up_to_date=0 verified=6 updated=1 ms=T err=\n");
  expect_published_bytes(windows_client);
  EXPECT_FALSE(fs::exists(windows_client + "/.quor_staging/maps"));
}

// The self-test prints the same transcript on the same streams and exits 0; a second run into
// the same folder fails run 1 with exit code 1, as on Linux. The first line names each edition's
// own folder; every other byte is the same.
TEST_F(WindowsEditionTest, SelfTestMatchesTheLinuxBuild) {
  const std::string linux_folder = folders / "linux-work";
  const std::string windows_folder = windows_path(folders / "windows-work");
  const auto self_test = [&] {
    const Outcome linux_run = outcome_of(run_process(
        QUOR_LAUNCHER_BINARY, {"--verify-self-test", realm.base_url(), linux_folder},
        {{"XDG_DATA_HOME", linux_data}}));
    Outcome windows_run =
        outcome_of(run_windows_launcher({"--verify-self-test", realm.base_url(), windows_folder}));
    const std::size_t at = windows_run.out.find(windows_folder);
    if (at != std::string::npos) windows_run.out.replace(at, windows_folder.size(), linux_folder);
    return Pair{linux_run, windows_run};
  };
  Pair first = self_test();
  EXPECT_EQ(first.windows_run.exit_code, 0) << first.windows_run.err;
  expect_same(first.linux_run, first.windows_run, "first self-test");
  EXPECT_NE(first.windows_run.out.find("[PASS 3] path_traversal_guard=OK\n"), std::string::npos);

  Pair second = self_test();
  EXPECT_EQ(second.windows_run.exit_code, 1);
  expect_same(second.linux_run, second.windows_run, "second self-test");
  EXPECT_EQ(second.windows_run.err, "[SELF-TEST FAIL] Run 1 failed: \n");
}

// A check that changes nothing: the same lines and exit codes on both editions, for an intact
// client and for one with a file missing, one cut short and a critical one altered, and the
// Windows launcher's folder left exactly as it was.
TEST_F(WindowsEditionTest, VerifyOnlyMatchesTheLinuxBuild) {
  Pair install = run_both({"--bench-verify"}, true);
  ASSERT_EQ(install.windows_run.exit_code, 0) << install.windows_run.out;
  Pair intact = run_both({"--verify-only"}, true);
  expect_same(intact.linux_run, intact.windows_run, "intact");
  EXPECT_EQ(intact.windows_run.exit_code, 0);
  for (const std::string& client : {linux_client, windows_client}) {
    fs::remove(client + "/maps/field.map");
    fs::resize_file(client + "/maps/castle.map", 1000);
    std::string bytes = read_file(client + "/engine.exe");
    bytes[500] = static_cast<char>(bytes[500] ^ 0x20);
    write_file(client + "/engine.exe", bytes);
  }
  const auto before = folder_state(windows_client);
  Pair damaged = run_both({"--verify-only", "--full"}, true);
  expect_same(damaged.linux_run, damaged.windows_run, "damaged");
  EXPECT_EQ(damaged.windows_run.exit_code, 1);
  EXPECT_EQ(damaged.windows_run.out.substr(0, damaged.windows_run.out.find("[VERIFY_ONLY]")),
            "content engine.exe\nsize maps/castle.map\nmissing maps/field.map\n");
  EXPECT_EQ(folder_state(windows_client), before) << "the check wrote in the client folder";
}

// The player's files -- setting.ini, and one the realm names with --player-file -- as both
// editions treat them: what the player saved is left by the fast run, the full run and the full
// check, a missing one is installed with the published bytes, and a release that drops them
// keeps them.
TEST_F(WindowsEditionTest, ThePlayersFilesAreLeftAsTheLinuxBuildLeavesThem) {
  std::vector<FixtureFile> files = kClient;
  files.push_back({"setting.ini", 60, 8});
  files.push_back({"config/keys.cfg", 30, 9});
  realm.republish(files, "1.0.1", {"--player-file", "config/keys.cfg"});
  Pair install = run_both({"--bench-verify"}, true);
  expect_same(install.linux_run, install.windows_run, "first install");
  ASSERT_EQ(install.windows_run.out,
            "[BENCH_VERIFY] ok=1 up_to_date=0 verified=0 updated=9 ms=T err=\n");

  const std::string saved = "[Visual]\r\nRESOLUTIONWIDTH=1920\r\nRESOLUTIONHEIGHT=1080\r\n";
  std::string keys = read_file(realm.source("config/keys.cfg"));
  keys[3] = static_cast<char>(keys[3] ^ 0x20);
  for (const std::string& client : {linux_client, windows_client}) {
    write_file(client + "/setting.ini", saved);
    write_file(client + "/config/keys.cfg", keys);
  }
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"--bench-verify"}, {"--bench-verify", "--full"}}) {
    Pair run = run_both(words, true);
    expect_same(run.linux_run, run.windows_run, words.back());
    EXPECT_EQ(run.windows_run.out,
              "[BENCH_VERIFY] ok=1 up_to_date=1 verified=9 updated=0 ms=T err=\n");
  }
  Pair check = run_both({"--verify-only", "--full"}, true);
  expect_same(check.linux_run, check.windows_run, "full check");
  EXPECT_EQ(check.windows_run.exit_code, 0) << check.windows_run.out;
  EXPECT_EQ(read_file(windows_client + "/setting.ini"), saved);
  EXPECT_EQ(read_file(windows_client + "/config/keys.cfg"), keys);

  for (const std::string& client : {linux_client, windows_client}) {
    fs::remove(client + "/setting.ini");
    fs::remove(client + "/config/keys.cfg");
  }
  Pair missing = run_both({"--bench-verify"}, true);
  expect_same(missing.linux_run, missing.windows_run, "missing");
  EXPECT_EQ(missing.windows_run.out,
            "[BENCH_VERIFY] ok=1 up_to_date=0 verified=7 updated=2 ms=T err=\n");
  const std::string published = read_file(realm.source("setting.ini"));
  EXPECT_EQ(read_file(windows_client + "/setting.ini"), published);

  realm.republish(kClient, "1.0.2");
  Pair dropped = run_both({"--bench-verify"}, true);
  expect_same(dropped.linux_run, dropped.windows_run, "dropped");
  EXPECT_EQ(dropped.windows_run.exit_code, 0) << dropped.windows_run.out;
  EXPECT_EQ(read_file(windows_client + "/setting.ini"), published);
  EXPECT_TRUE(fs::exists(windows_client + "/config/keys.cfg"));
}

// The Windows edition's texts name Quor_Launcher.exe where the Linux edition's name Quor_Launcher.
std::string with_windows_program(const std::string& text) {
  static const std::regex program(R"(Quor_Launcher([ \n]))");
  return std::regex_replace(text, program, "Quor_Launcher.exe$1");
}

// Usage and unknown-option texts and their exit codes, the same but for the program's name.
// The Windows launcher keeps the lists of the release it installed in its data folder, and the
// update to the next release fetches them as the deltas the release offers from those lists:
// neither whole list is asked for, and the folder is the new release's byte for byte.
TEST_F(WindowsEditionTest, AnUpdateFetchesTheListsAsDeltasFromTheListsItKept) {
  std::vector<FixtureFile> files;
  for (std::uint32_t i = 0; i < 300; ++i) {
    files.push_back({"data/f" + std::to_string(i) + ".dat", 700 + i * 13, i + 1});
  }
  DevKeyRealm many(files);
  const std::vector<std::string> sync = {"--bench-verify", many.base_url(),
                                         windows_path(windows_client)};
  const ProcessOutput install = run_windows_launcher(sync);
  ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
  std::size_t kept = 0;
  for (const auto& entry : fs::directory_iterator(windows_data_dir() + "/documents")) {
    EXPECT_TRUE(entry.is_regular_file()) << entry.path();
    ++kept;
  }
  EXPECT_EQ(kept, 2u) << "the manifest and the index of the folder's release";

  for (std::uint32_t i = 0; i < 5; ++i) files[i].seed = 1000 + i;
  many.republish(files, "1.0.1");
  const int deltas = many.requests("/docs/deltas/");
  const int indexes = many.requests("/docs/verify_index-");
  const int manifests = many.requests("/docs/manifest-");
  const ProcessOutput update = run_windows_launcher(sync);
  ASSERT_EQ(update.exit_code, 0) << update.out << update.err;
  EXPECT_NE(without_carriage_returns(update.out).find("ok=1 up_to_date=0 verified=295 updated=5"),
            std::string::npos)
      << update.out;
  EXPECT_EQ(many.requests("/docs/deltas/") - deltas, 2);
  EXPECT_EQ(many.requests("/docs/verify_index-") - indexes, 0);
  EXPECT_EQ(many.requests("/docs/manifest-") - manifests, 0);
  for (const FixtureFile& file : files) {
    ASSERT_EQ(read_file(windows_client + "/" + file.path), read_file(many.source(file.path)))
        << file.path;
  }
}

TEST_F(WindowsEditionTest, UsageErrorsMatchTheLinuxBuild) {
  const std::vector<std::vector<std::string>> cases = {
      {"--bench-verify", "extra"},
      {"--apply-update", "12", "staged.exe"},
      {"--verify-self-test", "http://127.0.0.1:1/patch"},
      {"--verify-only", "http://127.0.0.1:1/patch"},
      {"--foo"},
      {"--"},
  };
  for (const std::vector<std::string>& words : cases) {
    Pair pair = run_both(words, false);
    pair.linux_run.err = with_windows_program(pair.linux_run.err);
    expect_same(pair.linux_run, pair.windows_run, words[0] + " " + words.back());
  }
  // The Windows texts, word for word.
  const Outcome bench = outcome_of(run_windows_launcher({"--bench-verify", "extra"}));
  EXPECT_EQ(bench.err,
            "Usage: Quor_Launcher.exe --bench-verify [<base_url> <client_dir>] [--full] "
            "[--limit-rate <KiB/s>]\n");
  const Outcome apply = outcome_of(run_windows_launcher({"--apply-update", "12", "staged.exe"}));
  EXPECT_EQ(apply.err,
            "Usage: Quor_Launcher.exe --apply-update <pid> <staged_exe> <target_exe> "
            "[--no-relaunch]\n");
}

// --help and --version on the console, exit code 0; the same texts as the Linux edition's, but
// for the program's name.
TEST_F(WindowsEditionTest, HelpAndVersionMatchTheLinuxBuild) {
  for (const char* word : {"--help", "--VERSION"}) {
    Pair pair = run_both({word}, false);
    EXPECT_EQ(pair.windows_run.exit_code, 0) << word << pair.windows_run.err;
    pair.linux_run.out = with_windows_program(pair.linux_run.out);
    expect_same(pair.linux_run, pair.windows_run, word);
  }
  const Outcome version = outcome_of(run_windows_launcher({"--version"}));
  EXPECT_EQ(version.out.rfind("Quor_Launcher.exe 2.", 0), 0u) << version.out;
  const Outcome help = outcome_of(run_windows_launcher({"--help"}));
  EXPECT_NE(help.out.find("\n  Quor_Launcher.exe --verify-only <base_url> <client_dir> [--full]\n"),
            std::string::npos)
      << help.out;
}

// A service that does not answer: the same line and exit code, but the error number is each
// platform's own (CURLcode 7 on Linux, WinHTTP's 12029 on Windows).
TEST_F(WindowsEditionTest, AnUnreachableServiceFailsWithThePlatformsErrorNumber) {
  const std::string dead = "http://127.0.0.1:1/patch";
  const Outcome linux_run = outcome_of(run_process(
      QUOR_LAUNCHER_BINARY, {"--bench-verify", dead, linux_client}, {{"XDG_DATA_HOME", linux_data}}));
  const Outcome windows_run =
      outcome_of(run_windows_launcher({"--bench-verify", dead, windows_path(windows_client)}));
  EXPECT_EQ(windows_run.exit_code, 1);
  EXPECT_EQ(windows_run.exit_code, linux_run.exit_code);
  EXPECT_EQ(windows_run.out, "[BENCH_VERIFY] ok=0 up_to_date=0 verified=0 updated=0 ms=T "
                             "err=Failed fetching release.json: HTTP request failed "
                             "(winerr=12029)\n");
  EXPECT_EQ(std::regex_replace(linux_run.out, std::regex("winerr=7"), "winerr=12029"),
            windows_run.out);
}

}  // namespace
}  // namespace quor::test
