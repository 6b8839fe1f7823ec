// The Windows launcher under Wine against hostile names and a tampered client folder: names that
// Windows would not store as written are refused before anything is written (the Linux build
// installs them, since on Linux they are ordinary names), and links planted where the launcher
// writes its scratch files are never written through.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/client_fixture.h"
#include "support/background_process.h"
#include "support/holding_proxy.h"
#include "support/process_runner.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"
#include "support/windows_launcher.h"

namespace quor::test {
namespace {

namespace fs = std::filesystem;

const std::vector<FixtureFile> kClient = {{"engine.exe", 70000, 1}, {"data/a.pak", 90000, 2},
                                          {"readme.txt", 100, 3}};

std::string summary(const ProcessOutput& output) {
  static const std::regex times(R"(ms=[0-9.]+)");
  return std::regex_replace(without_carriage_returns(output.out), times, "ms=T");
}

// The names in a folder.
std::set<std::string> names_in(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

class WindowsHostileTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::remove_all(windows_data_dir()); }
  TempDir work{"quor-win-hostile"};
};

// Devices (also behind blanks before the dot, which Windows drops), names Windows trims, a name
// in 8.3 short-name form (Wine opens the staging folder by this one) and a character it refuses:
// the Windows launcher ends the run on the list with the name, writing nothing; the Linux build
// installs the same release.
TEST_F(WindowsHostileTest, NamesWindowsWouldNotStoreAsWrittenAreRefused) {
  for (const std::string name : {"data/aux.txt", "CON", "maps/COM1.map", "data/castle.",
                                 "data/field ", "data/what?.pak", "nul .dat",
                                 "_QUO~Q4P/foo.bin"}) {
    SCOPED_TRACE(name);
    std::vector<FixtureFile> files = kClient;
    files.push_back({name, 500, 9});
    // Published as for a realm without Windows players, the only way the publisher lists them.
    DevKeyRealm realm(files, "1.0.0", {"--chunk-size", "65536", "--windows-names", "allow"});
    const std::string client = work / ("client-" + std::to_string(files.size()) + "-" +
                                       std::to_string(std::hash<std::string>{}(name)));
    const ProcessOutput windows_run =
        run_windows_launcher({"--bench-verify", realm.base_url(), windows_path(client)});
    EXPECT_EQ(windows_run.exit_code, 1);
    EXPECT_EQ(summary(windows_run),
              "[BENCH_VERIFY] ok=0 up_to_date=0 verified=0 updated=0 ms=T "
              "err=Unsafe manifest path rejected: " + name + "\n");
    EXPECT_FALSE(fs::exists(client + "/engine.exe")) << "nothing written";

    const std::string linux_client = work / "linux-client";
    fs::remove_all(linux_client);
    const ProcessOutput linux_run =
        run_process(QUOR_LAUNCHER_BINARY, {"--bench-verify", realm.base_url(), linux_client},
                    {{"XDG_DATA_HOME", work / "linux-data"}});
    EXPECT_EQ(linux_run.exit_code, 0) << linux_run.out;
    EXPECT_EQ(read_file(linux_client + "/" + name), read_file(realm.source(name)));
  }
}

// Links planted at the launcher's scratch paths and at a listed file, as Wine shows Unix links to
// a Windows program (a file link as the file it leads to): what they lead to is never written nor
// deleted, although DeleteFileW on such a link under Wine deletes its target.
TEST_F(WindowsHostileTest, PlantedLinksAtScratchPathsLeaveTheirTargetsUntouched) {
  DevKeyRealm realm(kClient);
  const std::string client = work / "client";
  const std::string outside = work / "outside";
  write_file(outside + "/victim0", "precious 0");
  write_file(outside + "/victim1", "precious 1");
  write_file(outside + "/victim2", "precious 2");
  fs::create_directories(client + "/.quor_staging/data");
  fs::create_symlink(outside + "/victim0", client + "/.quor_version.tmp");
  fs::create_symlink(outside + "/victim1", client + "/readme.txt");
  // Left over in the staging folder, which every run clears first.
  fs::create_symlink(outside + "/victim2", client + "/.quor_staging/data/a.pak.tmp");

  const ProcessOutput run =
      run_windows_launcher({"--bench-verify", realm.base_url(), windows_path(client)});

  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(read_file(outside + "/victim0"), "precious 0");
  EXPECT_EQ(read_file(outside + "/victim1"), "precious 1");
  EXPECT_EQ(read_file(outside + "/victim2"), "precious 2");
  for (const FixtureFile& file : kClient) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(client + "/" + file.path))) << file.path;
    EXPECT_EQ(read_file(client + "/" + file.path), read_file(realm.source(file.path)));
  }
}

// An update that moves one file and drops others: the moved file is rebuilt from its old bytes
// without a download, and what the new release no longer lists goes -- but a file link planted
// at a dropped path goes as the link Wine shows as a file, never taking the file it leads to.
TEST_F(WindowsHostileTest, AnUpdateRemovesWhatItDropsButNeverThroughALink) {
  const std::vector<std::string> cdc = {"--chunking", "cdc", "--chunk-min", "2048",
                                        "--chunk-avg", "8192", "--chunk-max", "32768"};
  DevKeyRealm realm({{"engine.exe", 70000, 1}, {"data/a.pak", 90000, 2}, {"readme.txt", 100, 3},
                     {"old/b.pak", 5000, 4}, {"old/deep/c.pak", 5000, 5}},
                    "1.0.0", cdc);
  const std::string client = work / "client";
  const std::string outside = work / "outside";
  ASSERT_EQ(run_windows_launcher({"--bench-verify", realm.base_url(), windows_path(client)})
                .exit_code,
            0);
  const std::string readme = read_file(client + "/readme.txt");
  write_file(outside + "/victim", readme);
  fs::remove(client + "/readme.txt");
  fs::create_symlink(outside + "/victim", client + "/readme.txt");
  realm.republish({{"engine.exe", 70000, 1}, {"moved/a.pak", 90000, 2}}, "1.0.1");
  const int chunks_before = realm.requests("/chunks/");

  const ProcessOutput run =
      run_windows_launcher({"--bench-verify", realm.base_url(), windows_path(client)});

  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(realm.requests("/chunks/"), chunks_before) << "the move downloads nothing";
  EXPECT_EQ(read_file(client + "/moved/a.pak"), read_file(realm.source("moved/a.pak")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(client + "/data/a.pak")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(client + "/old"))) << "emptied by the update";
  EXPECT_TRUE(fs::is_symlink(client + "/readme.txt"));
  EXPECT_EQ(read_file(outside + "/victim"), readme);
}

// A release that changes only the letter case of a path (Data/Readme.txt, now data/readme.txt):
// to Windows both name one file, so nothing is downloaded and nothing removed; the file keeps the
// name it was installed under, and the record names it as the release does now. A later change
// of its bytes replaces it under that name.
TEST_F(WindowsHostileTest, ALetterCaseRenameRemovesNothing) {
  const std::vector<std::string> cdc = {"--chunking", "cdc", "--chunk-min", "2048",
                                        "--chunk-avg", "8192", "--chunk-max", "32768"};
  DevKeyRealm realm({{"engine.exe", 70000, 1}, {"Data/Readme.txt", 300 * 1024, 2}}, "1.0.0", cdc);
  const std::string client = work / "client";
  ASSERT_EQ(run_windows_launcher({"--bench-verify", realm.base_url(), windows_path(client)})
                .exit_code,
            0);
  realm.republish({{"engine.exe", 70000, 1}, {"data/readme.txt", 300 * 1024, 2}}, "1.1.0");
  const int chunks_before = realm.requests("/chunks/");

  const ProcessOutput run =
      run_windows_launcher({"--bench-verify", realm.base_url(), windows_path(client)});

  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(realm.requests("/chunks/"), chunks_before);
  EXPECT_EQ(names_in(client + "/Data"), std::set<std::string>{"Readme.txt"});
  EXPECT_FALSE(fs::exists(client + "/data"));
  EXPECT_EQ(read_file(client + "/Data/Readme.txt"), read_file(realm.source("data/readme.txt")));
  const std::string record = read_file(client + "/.quor_installed");
  EXPECT_NE(record.find("\"data/readme.txt\""), std::string::npos) << record;
  EXPECT_EQ(record.find("Readme"), std::string::npos) << record;

  realm.republish({{"engine.exe", 70000, 1}, {"data/readme.txt", 300 * 1024, 3}}, "1.2.0");
  ASSERT_EQ(run_windows_launcher({"--bench-verify", realm.base_url(), windows_path(client)})
                .exit_code,
            0);
  EXPECT_EQ(names_in(client + "/Data"), std::set<std::string>{"Readme.txt"});
  EXPECT_EQ(read_file(client + "/Data/Readme.txt"), read_file(realm.source("data/readme.txt")));
}

// A run that ended while it removed what a release dropped -- its files gone, the record not yet
// written, as a kill leaves it -- leaves the folders it emptied to the next run, which removes
// them.
TEST_F(WindowsHostileTest, FoldersARunCutShortLeftEmptyGoNextRun) {
  DevKeyRealm realm({{"engine.exe", 70000, 1}, {"gone/a.bin", 5000, 2},
                     {"gone/sub/c.bin", 5000, 3}, {"data/kept.bin", 5000, 4}});
  const std::string client = work / "client";
  ASSERT_EQ(run_windows_launcher({"--bench-verify", realm.base_url(), windows_path(client)})
                .exit_code,
            0);
  realm.republish({{"engine.exe", 70000, 1}, {"data/kept.bin", 5000, 4}}, "1.0.1");
  fs::remove(client + "/gone/a.bin");
  fs::remove(client + "/gone/sub/c.bin");

  const ProcessOutput run =
      run_windows_launcher({"--bench-verify", realm.base_url(), windows_path(client)});

  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_FALSE(fs::exists(client + "/gone"));
  EXPECT_EQ(names_in(client + "/data"), std::set<std::string>{"kept.bin"});
}

// The whole signed tree of an older release served again: the Windows launcher refuses it as
// the Linux build does, with the same text, and keeps the newer release it installed.
TEST_F(WindowsHostileTest, AnOlderReleaseServedAgainIsRefused) {
  DevKeyRealm realm(kClient);
  const std::string old_tree = work / "service-1.0.0";
  fs::copy(realm.service(""), old_tree, fs::copy_options::recursive);
  std::vector<FixtureFile> newer = kClient;
  for (FixtureFile& file : newer) file.seed += 100;
  realm.republish(newer, "2.0.0");
  const std::string client = work / "client";
  ASSERT_EQ(run_windows_launcher({"--bench-verify", realm.base_url(), windows_path(client)})
                .exit_code,
            0);
  fs::remove_all(realm.service(""));
  fs::copy(old_tree, realm.service(""), fs::copy_options::recursive);

  const ProcessOutput run =
      run_windows_launcher({"--bench-verify", realm.base_url(), windows_path(client)});

  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(summary(run),
            "[BENCH_VERIFY] ok=0 up_to_date=0 verified=0 updated=0 ms=T err=SECURITY ERROR: "
            "release.json is older than a release this launcher already accepted (serial 1 < 2).\n");
  for (const FixtureFile& file : newer) {
    EXPECT_EQ(read_file(client + "/" + file.path), fixture_content(file.size, file.seed))
        << file.path;
  }
}

// Requests nginx logged for exactly `path` (a count by prefix takes in the signature too).
int requests_of(const DevKeyRealm& realm, const std::string& path) {
  return realm.requests(path) - realm.requests(path + ".");
}

// The operator publishes while the Windows launcher reads the release: it has the old release.json
// when the publisher replaces the pair, and is given the new signature beside it. It looks at the
// pair once more and installs the new release; a signature that stays the old release's is refused
// after that second look with the text of the first.
TEST_F(WindowsHostileTest, AReleasePublishedWhileTheLauncherFetchesItIsTaken) {
  DevKeyRealm realm(kClient);
  const std::string previous_signature = read_file(realm.service("release.json.sig"));
  std::vector<FixtureFile> newer = kClient;
  for (FixtureFile& file : newer) file.seed += 100;
  const std::string client = work / "client";
  bool held_once = false;  // the proxy asks under its own lock
  HoldingProxy proxy(realm.port(), [&](const std::string& path) {
    if (path != "/release.json.sig" || held_once) return false;
    held_once = true;
    return true;
  });
  ProcessOutput run;
  std::thread launcher([&] {
    run = run_windows_launcher({"--bench-verify", proxy.base_url(), windows_path(client)});
  });
  const bool holding = proxy.wait_until_holding();
  for (int i = 0; holding && i < 6000 && requests_of(realm, "/release.json") < 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool old_release_sent = requests_of(realm, "/release.json") == 1;
  if (old_release_sent) realm.republish(newer, "2.0.0");
  proxy.open_gate();
  launcher.join();
  ASSERT_TRUE(holding) << "the launcher never asked for the signature";
  ASSERT_TRUE(old_release_sent);

  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  for (const FixtureFile& file : newer) {
    EXPECT_EQ(read_file(client + "/" + file.path), fixture_content(file.size, file.seed))
        << file.path;
  }
  EXPECT_EQ(requests_of(realm, "/release.json"), 2);
  EXPECT_EQ(requests_of(realm, "/release.json.sig"), 2);

  write_file(realm.service("release.json.sig"), previous_signature);
  const int before = requests_of(realm, "/release.json");
  const int signatures_before = requests_of(realm, "/release.json.sig");
  const ProcessOutput refused =
      run_windows_launcher({"--bench-verify", realm.base_url(), windows_path(client)});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(summary(refused),
            "[BENCH_VERIFY] ok=0 up_to_date=0 verified=0 updated=0 ms=T err=SECURITY ERROR: "
            "Invalid Ed25519 signature on release.json\n");
  EXPECT_EQ(requests_of(realm, "/release.json") - before, 2);
  EXPECT_EQ(requests_of(realm, "/release.json.sig") - signatures_before, 2);
}

// The record of accepted serials on the Windows edition: a serial that cannot be recorded, the
// data folder's disk being full, refuses its release with the reason and installs nothing; with
// room again the release is taken. A folder in the record's place refuses every release.
TEST_F(WindowsHostileTest, AReleaseWhoseSerialCannotBeRecordedIsNotAccepted) {
  DevKeyRealm realm(kClient);
  const std::string client = work / "client";
  const std::vector<std::string> run = {"--bench-verify", realm.base_url(), windows_path(client)};
  ASSERT_EQ(run_windows_launcher(run).exit_code, 0);
  // The data folder as the first run left it, moved to a small disk of its own; Wine follows the
  // Unix link to it as a Windows program follows a junction. (A mount over the prefix's folder
  // itself would outlive a test that was killed.)
  SmallDisk disk("1m");
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  const std::string moved = disk.path() + "/Quor";
  fs::copy(windows_data_dir(), moved, fs::copy_options::recursive);
  fs::remove_all(windows_data_dir());
  fs::create_directory_symlink(moved, windows_data_dir());
  const std::string record_before = read_file(windows_data_dir() + "/release_serials.json");
  std::vector<FixtureFile> newer = kClient;
  for (FixtureFile& file : newer) file.seed += 100;
  realm.republish(newer, "2.0.0");

  disk.fill_leaving(0);
  const ProcessOutput refused = run_windows_launcher(run);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_TRUE(std::regex_match(
      summary(refused),
      std::regex("\\[BENCH_VERIFY\\] ok=0 up_to_date=0 verified=0 updated=0 ms=T err=Cannot "
                 "record the serial of release\\.json \\([^)]+\\): [A-Z]:\\\\.*\\\\Quor."
                 "release_serials\\.json\n")))
      << summary(refused);
  EXPECT_EQ(read_file(windows_data_dir() + "/release_serials.json"), record_before);
  for (const FixtureFile& file : kClient) {
    EXPECT_TRUE(read_file(client + "/" + file.path) == fixture_content(file.size, file.seed))
        << "nothing is installed: " << file.path;
  }

  disk.unfill();
  const ProcessOutput recorded = run_windows_launcher(run);
  ASSERT_EQ(recorded.exit_code, 0) << summary(recorded) << recorded.err.substr(0, 2000);
  for (const FixtureFile& file : newer) {
    EXPECT_TRUE(read_file(client + "/" + file.path) == fixture_content(file.size, file.seed))
        << file.path;
  }

  fs::remove(windows_data_dir() + "/release_serials.json");
  fs::create_directories(windows_data_dir() + "/release_serials.json/x");
  const ProcessOutput blocked = run_windows_launcher(run);
  EXPECT_EQ(blocked.exit_code, 1);
  EXPECT_TRUE(std::regex_match(
      summary(blocked),
      std::regex("\\[BENCH_VERIFY\\] ok=0 up_to_date=0 verified=0 updated=0 ms=T err=Cannot "
                 "read the record of accepted releases \\(a folder is in its place\\): "
                 "[A-Z]:\\\\.*release_serials\\.json\n")))
      << summary(blocked);
  EXPECT_TRUE(fs::is_directory(windows_data_dir() + "/release_serials.json/x"));
}

// The staging folder replaced by a folder link: Windows would remove the junction like the Linux
// build removes the link; Wine cannot remove a Unix folder link from inside, so the run ends
// without staging anything through it.
TEST_F(WindowsHostileTest, AStagingFolderLinkIsNeverStagedThrough) {
  DevKeyRealm realm(kClient);
  const std::string client = work / "client";
  const std::string outside = work / "outside";
  write_file(outside + "/keep.txt", "precious");
  fs::create_directories(client);
  fs::create_directory_symlink(outside, client + "/.quor_staging");

  const ProcessOutput run =
      run_windows_launcher({"--bench-verify", realm.base_url(), windows_path(client)});

  EXPECT_EQ(summary(run), "[BENCH_VERIFY] ok=0 up_to_date=0 verified=0 updated=0 ms=T "
                          "err=Cannot clear the staging folder: " +
                              windows_path(client) + "\\.quor_staging\n");
  EXPECT_EQ(run.exit_code, 1);
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(outside)) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"keep.txt"}) << "nothing was staged in the linked folder";
}

// ---- What a check reads ----------------------------------------------------------------------

ProcessOutput windows_check(const DevKeyRealm& realm, const std::string& client, bool full) {
  std::vector<std::string> words = {"--verify-only", realm.base_url(), windows_path(client)};
  if (full) words.push_back("--full");
  return run_windows_launcher(words);
}

std::string damaged_lines(const ProcessOutput& output) {
  const std::string text = summary(output);
  return text.substr(0, text.find("[VERIFY_ONLY]"));
}

// A listed folder that is a link to a copy outside the client folder (Wine shows a Unix folder
// link as a reparse point, attributes 0x410), and a listed file that is a link to an identical
// copy (which Wine shows as the file itself, so that only a check that reads it tells): a check
// calls them missing and never reads through them.
TEST_F(WindowsHostileTest, AListedPathReachedThroughALinkIsMissing) {
  DevKeyRealm realm(kClient);
  const std::string client = work / "client";
  const std::string outside = work / "outside";
  ASSERT_EQ(run_windows_launcher({"--bench-verify", realm.base_url(), windows_path(client)})
                .exit_code,
            0);
  fs::create_directories(outside);
  fs::rename(client + "/data", outside + "/data");
  fs::create_directory_symlink(outside + "/data", client + "/data");
  fs::rename(client + "/readme.txt", outside + "/readme.txt");
  fs::create_symlink(outside + "/readme.txt", client + "/readme.txt");

  const ProcessOutput quick = windows_check(realm, client, false);
  EXPECT_EQ(quick.exit_code, 1);
  EXPECT_EQ(damaged_lines(quick), "missing data/a.pak\n") << "the fast path takes a file link "
                                                             "Wine shows as a file by its size";
  const ProcessOutput full = windows_check(realm, client, true);
  EXPECT_EQ(full.exit_code, 1);
  EXPECT_EQ(damaged_lines(full), "missing data/a.pak\nmissing readme.txt\n");
  EXPECT_EQ(read_file(outside + "/data/a.pak"), read_file(realm.source("data/a.pak")));
  EXPECT_EQ(read_file(outside + "/readme.txt"), read_file(realm.source("readme.txt")));
}

// Another program holds a listed file open without sharing it, as a game or an editor may: a full
// check says that it could not read the file and why, and counts it neither damaged nor as a
// download; a run ends before it downloads anything, naming the file. Once the program lets go,
// the file is intact again.
TEST_F(WindowsHostileTest, AFileAnotherProgramHoldsIsNamedUnreadableNeverDamaged) {
  DevKeyRealm realm(kClient);
  const std::string client = work / "client";
  const std::string held = work / "held";
  ASSERT_EQ(run_windows_launcher({"--bench-verify", realm.base_url(), windows_path(client)})
                .exit_code,
            0);
  const std::string holder_program =
      fs::path(QUOR_WINDOWS_LAUNCHER_BINARY).parent_path() / "pe/hold_open.exe";
  ASSERT_TRUE(fs::exists(holder_program)) << "build the Windows edition's tests";
  BackgroundProcess holder({"/usr/bin/env", "WINEPREFIX=" + std::string(QUOR_WINDOWS_WINE_PREFIX),
                            "WINEDEBUG=-all", kWine64, holder_program,
                            windows_path(client + "/data/a.pak"), windows_path(held)});
  for (int waited = 0; !fs::exists(held) && waited < 120000; waited += 50) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(fs::exists(held)) << "the holder never opened the file";
  const int requests_before = realm.requests("/chunks/");

  const ProcessOutput check = windows_check(realm, client, true);
  const ProcessOutput run = run_windows_launcher(
      {"--bench-verify", realm.base_url(), windows_path(client), "--full"});
  holder.stop();

  EXPECT_EQ(check.exit_code, 1);
  EXPECT_EQ(summary(check),
            "unreadable (in use by another program) data/a.pak\n"
            "[VERIFY_ONLY] ok=1 intact=0 verified=2 damaged=0 download_chunks=0 download_bytes=0 "
            "ms=T err=\n");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(summary(run),
            "[BENCH_VERIFY] ok=0 up_to_date=0 verified=2 updated=0 ms=T err=Cannot read a game "
            "file (in use by another program): data/a.pak\n");
  EXPECT_EQ(realm.requests("/chunks/"), requests_before) << "nothing was downloaded";
  EXPECT_EQ(read_file(client + "/data/a.pak"), read_file(realm.source("data/a.pak")));
  EXPECT_EQ(windows_check(realm, client, true).exit_code, 0);
}

// An update reads the old bytes of what it rebuilds and drops. Another user's link to
// /proc/self/pagemap at a dropped path (a file without end, which Wine would read through) and a
// rebuilt file grown to a terabyte of nothing (hours to read): the update ends as it should,
// having read no further than the sizes the release and the record give.
TEST_F(WindowsHostileTest, OldBytesAreReadNeitherThroughALinkNorPastTheirSize) {
  const std::vector<std::string> cdc = {"--chunking", "cdc", "--chunk-min", "2048",
                                        "--chunk-avg", "8192", "--chunk-max", "32768"};
  DevKeyRealm realm({{"engine.exe", 70000, 1}, {"data/a.pak", 90000, 2}, {"old/gone.bin", 5000, 4}},
                    "1.0.0", cdc);
  const std::string client = work / "client";
  ASSERT_EQ(run_windows_launcher({"--bench-verify", realm.base_url(), windows_path(client)})
                .exit_code,
            0);
  const std::vector<FixtureFile> after = {{"engine.exe", 70000, 1}, {"data/a.pak", 120000, 2}};
  realm.republish(after, "1.1.0");
  fs::rename(client + "/old", client + "/old.moved");
  fs::create_directories(client + "/old");
  fs::create_symlink("/proc/self/pagemap", client + "/old/gone.bin");
  fs::resize_file(client + "/data/a.pak", 1ull << 40);

  const ProcessOutput check = windows_check(realm, client, false);
  const ProcessOutput run =
      run_windows_launcher({"--bench-verify", realm.base_url(), windows_path(client)});

  EXPECT_NE(summary(check).find("[VERIFY_ONLY] ok=1 "), std::string::npos) << summary(check);
  EXPECT_EQ(run.exit_code, 0) << summary(run);
  for (const FixtureFile& file : after) {
    EXPECT_EQ(read_file(client + "/" + file.path), read_file(realm.source(file.path)))
        << file.path;
  }
}

// ---- Two editions on one client folder ------------------------------------------------------

bool is_chunk(const std::string& path) { return path.rfind("/chunks/", 0) == 0; }

std::string busy_summary(const std::string& client) {
  return "[BENCH_VERIFY] ok=0 up_to_date=0 verified=0 updated=0 ms=T err=Another launcher is "
         "updating this client folder: " + client + "\n";
}

// A run of either edition holds the client folder (stopped at its first chunk by a proxy) while
// the other edition starts on the same folder: the Windows launcher keeps its other locks in its
// Wine prefix, the Linux one in the player's data folder, so they meet only at the lock file in
// the client folder. The second run changes nothing; the first one finishes.
TEST_F(WindowsHostileTest, TheTwoEditionsMeetAtTheClientFoldersLock) {
  DevKeyRealm realm(kClient);
  struct Case {
    const char* holder;
    bool windows_holds;
  };
  for (const Case c : {Case{"the Windows launcher holds it", true},
                       Case{"the Linux launcher holds it", false}}) {
    SCOPED_TRACE(c.holder);
    const std::string client = work / (c.windows_holds ? "client-held-by-windows"
                                                        : "client-held-by-linux");
    HoldingProxy proxy(realm.port(), is_chunk);
    ProcessOutput held;
    std::thread holder([&] {
      held = c.windows_holds
                 ? run_windows_launcher({"--bench-verify", proxy.base_url(), windows_path(client)})
                 : run_process(QUOR_LAUNCHER_BINARY, {"--bench-verify", proxy.base_url(), client},
                               {{"XDG_DATA_HOME", work / "linux-data"}});
    });
    const bool holding = proxy.wait_until_holding();
    const ProcessOutput other =
        !holding ? ProcessOutput{}
        : c.windows_holds
            ? run_process(QUOR_LAUNCHER_BINARY, {"--bench-verify", realm.base_url(), client},
                          {{"XDG_DATA_HOME", work / "linux-data"}})
            : run_windows_launcher({"--bench-verify", realm.base_url(), windows_path(client)});
    proxy.open_gate();
    holder.join();
    ASSERT_TRUE(holding) << "the first run never asked for a chunk";

    EXPECT_EQ(other.exit_code, 1) << other.out;
    EXPECT_EQ(summary(other), busy_summary(c.windows_holds ? client : windows_path(client)));
    EXPECT_EQ(held.exit_code, 0) << held.out << held.err;
    for (const FixtureFile& file : kClient) {
      EXPECT_EQ(read_file(client + "/" + file.path), read_file(realm.source(file.path)))
          << file.path;
    }
  }
}

// The staging folder swapped for a link to a folder of the player's while the Windows launcher
// works in it (stopped at its first chunk, as another local user would time it): the run goes on
// in the folder it holds, or ends, but never writes, moves or deletes anything in the player's
// folder.
TEST_F(WindowsHostileTest, AStagingFolderSwappedForALinkMidRunLosesNothingOutside) {
  DevKeyRealm realm(kClient);
  const std::string client = work / "client";
  const std::string victim = work / "victim";
  write_file(victim + "/notes.txt", "the player's own");
  HoldingProxy proxy(realm.port(), is_chunk);
  ProcessOutput run;
  std::thread launcher([&] {
    run = run_windows_launcher({"--bench-verify", proxy.base_url(), windows_path(client)});
  });
  const bool holding = proxy.wait_until_holding();
  bool swapped = false;
  if (holding) {
    fs::create_directory_symlink(victim, client + "/swap");
    swapped = ::renameat2(AT_FDCWD, (client + "/.quor_staging").c_str(), AT_FDCWD,
                          (client + "/swap").c_str(), RENAME_EXCHANGE) == 0;
  }
  proxy.open_gate();
  launcher.join();
  ASSERT_TRUE(holding) << "the run never asked for a chunk";
  ASSERT_TRUE(swapped);

  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(victim)) left.insert(entry.path().filename());
  EXPECT_EQ(left, std::set<std::string>{"notes.txt"}) << summary(run);
  EXPECT_EQ(read_file(victim + "/notes.txt"), "the player's own");
  std::printf("[ WINDOWS  ] the run after the swap: %s", summary(run).c_str());
}

}  // namespace
}  // namespace quor::test
