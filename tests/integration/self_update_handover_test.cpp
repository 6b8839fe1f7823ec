// The launcher's self-update from end to end: a realm publishes a newer launcher (a copy of the
// real one with different bytes); a sync run downloads, checks and stages it and starts the swap
// process; the swap process, a real launcher run from the staged file, waits for the old one,
// installs the new bytes over it and starts it again.
//
// Whether a program was started, and in which folder, is seen through the dynamic loader's own
// trace: with LD_DEBUG set, every program it starts writes "<LD_DEBUG_OUTPUT>.<pid>", a path
// taken relative to the program's working folder, naming the program it initialised.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "platform/platform.h"
#include "platform/window_claim.h"
#include "support/background_process.h"
#include "support/other_user.h"
#include "support/process_runner.h"
#include "support/realm_fixture.h"
#include "support/temp_dir.h"
#include "support/test_package.h"

namespace quor::test {
namespace {

namespace fs = std::filesystem;
using patch::SyncResult;
using patch::TelemetryEvent;

constexpr const char* kTraceName = "ld-trace";
// The Linux edition names its own program, and no portal: a Linux player installed the launcher
// from a package or as a file.
const std::string kReplaceFailed =
    "Launcher self-update could not replace Quor_Launcher.\n"
    "Please close any running launcher and try again, or install the new Quor_Launcher the way "
    "this one was installed.";

// The published launcher: the real binary with a few bytes appended (it still runs).
std::string make_new_launcher(const std::string& path) {
  const std::string bytes = read_file(QUOR_LAUNCHER_BINARY) + "\nQuor test build 2.1.9\n";
  write_file(path, bytes);
  fs::permissions(path, fs::perms(0755));
  return path;
}

bool is_executable(const std::string& path) {
  return (fs::status(path).permissions() & fs::perms::owner_exec) != fs::perms::none;
}

// The programs the loader initialised with a trace file in `folder`.
std::vector<std::string> traced_programs(const std::string& folder) {
  std::vector<std::string> programs;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().filename().string().rfind(kTraceName, 0) != 0) continue;
    const std::string trace = read_file(entry.path());
    const std::string marker = "initialize program: ";
    const auto at = trace.find(marker);
    if (at == std::string::npos) continue;
    const auto end = trace.find('\n', at);
    programs.push_back(trace.substr(at + marker.size(), end - at - marker.size()));
  }
  return programs;
}

std::vector<std::string> wait_for_traced_programs(const std::string& folder) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<std::string> programs = traced_programs(folder);
  while (programs.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    programs = traced_programs(folder);
  }
  return programs;
}

// The process started with exactly `argv`, or 0.
std::uint32_t find_process(const std::vector<std::string>& argv) {
  for (const platform::ProcessEntry& process : platform::list_processes()) {
    if (process.command_line == argv) return process.pid;
  }
  return 0;
}

class SelfUpdateHandover : public ::testing::Test {
 protected:
  TempDir work{"quor-handover"};
  std::string new_launcher = make_new_launcher(work / "published/Quor_Launcher");
  Realm realm{small_client(), "1.0.0",
              {"--chunk-size", "65536", "--launcher", new_launcher, "--launcher-version", "2.1.9",
               "--launcher-url", "http://unused.invalid/Quor_Launcher", "--skip-url-check"}};
  std::string staged() const { return realm.data_dir() + "/Quor/Quor_Launcher.staged"; }

  void SetUp() override {
    // The publisher needs the address before nginx has its port: point it at the served copy.
    realm.edit_release([&](Json& release) {
      release["launcher_url_linux"] = realm.base_url() + "/launcher/linux-x64/Quor_Launcher";
    });
  }

  // Runs the staged launcher's swap mode as a real process; its own trace goes to `swap_dir`.
  ProcessOutput run_swap(const std::vector<std::string>& args, const std::string& swap_dir) {
    fs::create_directories(swap_dir);
    std::vector<std::string> full{"--apply-update"};
    full.insert(full.end(), args.begin(), args.end());
    return run_process(staged(), full,
                       {{"XDG_DATA_HOME", realm.data_dir()},
                        {"LD_DEBUG", "libs"},
                        {"LD_DEBUG_OUTPUT", kTraceName}},
                       swap_dir, 60000);
  }

  // The first half, in this process: returns the sync run's result and events.
  SyncResult hand_over(const std::string& running_launcher, std::vector<TelemetryEvent>& events) {
    return patch::sync_client(
        realm.client_dir(), running_launcher, realm.base_url(), false, true,
        [&](const TelemetryEvent& e) { events.push_back(e); }, {}, nullptr);
  }
};

TEST_F(SelfUpdateHandover, SyncRunStagesTheNewLauncherAndStartsTheSwapProcess) {
  const std::string running = work / "install/Quor_Launcher";
  write_file(running, read_file(QUOR_LAUNCHER_BINARY));
  fs::permissions(running, fs::perms(0755));

  std::vector<TelemetryEvent> events;
  const SyncResult run = hand_over(running, events);
  EXPECT_TRUE(run.ok) << run.error;
  EXPECT_TRUE(run.self_update_started);
  EXPECT_FALSE(run.up_to_date);
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(run.files_updated, 0u);
  EXPECT_EQ(run.elapsed_ms, 0.0);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().phase, "self_updating") << "nothing after the hand-over";
  EXPECT_EQ(events.back().current_file, "Quor_Launcher v2.1.9");
  EXPECT_TRUE(fs::is_empty(realm.client_dir())) << "no verification, no repair";

  ASSERT_TRUE(file_exists(staged()));
  EXPECT_EQ(read_file(staged()), read_file(new_launcher));
  EXPECT_TRUE(is_executable(staged()));

  // The swap process waits for this very process; it is ended here instead of after 15 s.
  const std::uint32_t swap = find_process(
      {staged(), "--apply-update", std::to_string(platform::current_process_id()), staged(),
       running});
  ASSERT_NE(swap, 0u) << "the swap process runs from the staged file";
  run_process("/bin/kill", {"-KILL", std::to_string(swap)});
  EXPECT_TRUE(platform::wait_for_process_exit(swap, 10000));
  EXPECT_EQ(read_file(running), read_file(QUOR_LAUNCHER_BINARY)) << "replaced only after we exit";
}

TEST_F(SelfUpdateHandover, SwapWaitsForTheOldLauncherThenReplacesAndRelaunchesIt) {
  const std::string running = work / "install/Quor_Launcher";
  write_file(running, read_file(QUOR_LAUNCHER_BINARY));
  fs::permissions(running, fs::perms(0755));
  std::vector<TelemetryEvent> events;
  ASSERT_TRUE(hand_over(running, events).self_update_started);
  if (const std::uint32_t swap = find_process({staged(), "--apply-update",
                                               std::to_string(platform::current_process_id()),
                                               staged(), running})) {
    run_process("/bin/kill", {"-KILL", std::to_string(swap)});
    platform::wait_for_process_exit(swap, 10000);
  }

  // The old launcher is played by a short-lived process that ends on its own.
  BackgroundProcess old_launcher({"/bin/sleep", "1"});
  const std::string swap_dir = work / "swap";
  const ProcessOutput swap = run_swap(
      {std::to_string(old_launcher.pid()), staged(), running}, swap_dir);
  EXPECT_EQ(swap.exit_code, 0) << swap.err;
  EXPECT_EQ(swap.out, "");
  EXPECT_EQ(swap.err, "");
  EXPECT_TRUE(platform::wait_for_process_exit(old_launcher.pid(), 0))
      << "the swap waited for the old launcher to end";
  EXPECT_EQ(read_file(running), read_file(new_launcher));
  EXPECT_TRUE(is_executable(running));
  EXPECT_EQ(traced_programs(swap_dir), std::vector<std::string>{staged()});
  EXPECT_EQ(wait_for_traced_programs(work / "install"), std::vector<std::string>{running})
      << "the new launcher was started in its own folder";
  // The relaunched launcher's start removes the staged copy the swap ran from.
  for (int i = 0; i < 200 && file_exists(staged()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(file_exists(staged())) << "the next start deletes what the self-update left";
}

// The old launcher's window may still be shutting down when the new one starts (its threads end
// their transfers first): the new launcher waits for it, touching nothing meanwhile, and opens
// its own window once the old one has let go; it never hands the player over to a window that is
// closing.
TEST_F(SelfUpdateHandover, TheRelaunchedLauncherWaitsForTheOldWindowToFinishClosing) {
  const std::string running = work / "install/Quor_Launcher";
  write_file(running, read_file(QUOR_LAUNCHER_BINARY));
  fs::permissions(running, fs::perms(0755));
  std::vector<TelemetryEvent> events;
  ASSERT_TRUE(hand_over(running, events).self_update_started);
  if (const std::uint32_t swap = find_process({staged(), "--apply-update",
                                               std::to_string(platform::current_process_id()),
                                               staged(), running})) {
    run_process("/bin/kill", {"-KILL", std::to_string(swap)});
    platform::wait_for_process_exit(swap, 10000);
  }
  // This process plays the old window on its way out: it holds the player's claim and says it is
  // closing to every start that asks.
  platform::WindowClaim old_window;
  ASSERT_EQ(old_window.try_claim(realm.data_dir() + "/Quor"), platform::WindowClaim::Outcome::claimed);
  std::atomic<int> asked{0};
  ASSERT_TRUE(old_window.answer_raise_requests([&](const std::string&) {
    ++asked;
    return false;
  }));
  const ProcessOutput swap = run_swap({"0", staged(), running}, work / "swap");
  EXPECT_EQ(swap.exit_code, 0) << swap.err;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (asked.load() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(asked.load(), 3) << "the relaunched launcher never asked for the open window";
  EXPECT_TRUE(file_exists(staged())) << "it waits, touching nothing";
  old_window.release();
  for (int i = 0; i < 400 && file_exists(staged()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(file_exists(staged())) << "once the old window is gone, the new one starts";
}

TEST_F(SelfUpdateHandover, NoRelaunchReplacesAndStartsNothing) {
  const std::string running = work / "install/Quor_Launcher";
  write_file(running, "old launcher");
  // The staged file as the hand-over leaves it.
  write_file(staged(), read_file(new_launcher));
  fs::permissions(staged(), fs::perms(0755));

  const std::string swap_dir = work / "swap";
  const ProcessOutput swap = run_swap({"0", staged(), running, "--no-relaunch"}, swap_dir);
  EXPECT_EQ(swap.exit_code, 0) << swap.err;
  EXPECT_EQ(swap.err, "");
  EXPECT_EQ(read_file(running), read_file(new_launcher));
  EXPECT_EQ(traced_programs(swap_dir), std::vector<std::string>{staged()})
      << "the trace works, so silence below means nothing was started";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(traced_programs(work / "install").empty());
}

TEST_F(SelfUpdateHandover, TargetInUseIsReplacedWithoutDisturbingIt) {
  // On Linux the new file takes the old one's name; the running program keeps its own image.
  const std::string running = work / "install/Quor_Launcher";
  fs::create_directories(work / "install");
  fs::copy_file("/bin/sleep", running);
  BackgroundProcess busy({running, "60"});
  write_file(staged(), read_file(new_launcher));
  fs::permissions(staged(), fs::perms(0755));

  const ProcessOutput swap = run_swap({"0", staged(), running, "--no-relaunch"}, work / "swap");
  EXPECT_EQ(swap.exit_code, 0) << swap.err;
  EXPECT_EQ(read_file(running), read_file(new_launcher));
  EXPECT_FALSE(platform::wait_for_process_exit(busy.pid(), 0)) << "the old program still runs";
}

TEST_F(SelfUpdateHandover, TargetThatCannotBeWrittenFailsAfterEveryAttempt) {
  write_file(staged(), read_file(new_launcher));
  fs::permissions(staged(), fs::perms(0755));
  // Root may write anywhere, so the target is made impossible by its shape instead.
  const std::string in_missing_folder = work / "no/such/folder/Quor_Launcher";
  const std::string is_a_folder = work / "folder-target";
  write_file(is_a_folder + "/inside.txt", "keep");

  auto first = std::async(std::launch::async, [&] {
    return run_swap({"0", staged(), in_missing_folder}, work / "swap1");
  });
  auto second = std::async(std::launch::async, [&] {
    return run_swap({"0", staged(), is_a_folder}, work / "swap2");
  });
  for (const ProcessOutput& swap : {first.get(), second.get()}) {
    EXPECT_EQ(swap.exit_code, 1);
    EXPECT_NE(swap.err.find(kReplaceFailed), std::string::npos) << swap.err;
    EXPECT_EQ(swap.out, "");
  }
  EXPECT_FALSE(fs::exists(work / "no"));
  EXPECT_EQ(read_file(is_a_folder + "/inside.txt"), "keep");
}

// ---- A launcher that cannot replace itself -------------------------------------------------------

// What a sync run told and left, in a form that crosses from a forked copy of this process.
Json run_summary(const SyncResult& run, const std::vector<TelemetryEvent>& events) {
  Json phases = Json::array();
  for (const TelemetryEvent& event : events) phases.push_back(event.phase);
  return {{"ok", run.ok},
          {"self_update_started", run.self_update_started},
          {"error", run.error},
          {"files_updated", run.files_updated},
          {"phases", phases},
          {"notice_version", run.launcher_notice_version},
          {"notice", run.launcher_notice}};
}

// A launcher where this user cannot replace it, as a case makes it.
struct LockedLauncher {
  std::string path;              // the running launcher; empty when this machine cannot make it
  std::string skip;              // why not
  std::shared_ptr<void> keeper;  // holds the lock (a mark, a package root) for the run
};

// The run of a player's launcher that cannot be replaced goes on as if no launcher were offered:
// the game is installed and the run ends ready to play; nothing is downloaded into the data folder
// or started; the result says that 2.1.9 is available and how to get it, in the Linux edition's
// words.
TEST_F(SelfUpdateHandover, ALauncherThisUserCannotReplaceIsLeftAloneAndTheRunGoesOn) {
  // The player's folders below are reached by a player who is not root.
  fs::permissions(work.path(), fs::perms(0755));
  const std::string launcher_bytes = read_file(QUOR_LAUNCHER_BINARY);
  const bool root = can_run_as_other_user();
  // The running launcher, installed as `folder_mode` and `file_mode` with root's as the owner
  // (the player's own without root, which cannot give files away).
  const auto install = [&](const std::string& name, unsigned folder_mode, unsigned file_mode) {
    const std::string path = work / (name + "/Quor_Launcher");
    write_file(path, launcher_bytes);
    fs::permissions(path, fs::perms(file_mode));
    fs::permissions(fs::path(path).parent_path(), fs::perms(folder_mode));
    return path;
  };
  // Installed by the system's dpkg (`dpkg --root` into a root of the test's own).
  const auto packaged = [&](const std::string& name) {
    LockedLauncher locked;
    const std::string package_root = work / name;
    if (!install_test_package(package_root, "quor-launcher",
                              {{"/usr/bin/Quor_Launcher", launcher_bytes}}, locked.skip)) {
      return locked;
    }
    locked.path = package_root + "/usr/bin/Quor_Launcher";
    locked.keeper = std::make_shared<ScopedPackageRoot>(package_root);
    return locked;
  };
  const std::string not_replaceable = ", but this launcher cannot update itself: this user may "
                                      "not replace ";
  const std::string in_package = ", but this launcher belongs to the package quor-launcher and "
                                 "does not update itself. Update it with your package manager";
  struct Case {
    const char* name;
    bool by_player;  // run by a player who is not root (a forked copy as nobody)
    std::function<LockedLauncher()> lock;
    std::string why;  // what the notice says after "Quor_Launcher 2.1.9 is available"
  };
  const Case cases[] = {
      // As /usr/bin/Quor_Launcher copied there by hand; without root, the player's own folder
      // closed to writing stands in.
      {"installed in a folder of root's", true,
       [&] { return LockedLauncher{install("system", root ? 0755 : 0555, 0755), "", nullptr}; },
       not_replaceable},
      // /tmp: anyone may make files there, but only a file's owner may replace it.
      {"another user's file, writable by all, in a sticky folder", true,
       [&] {
         if (!root) return LockedLauncher{"", "files of another user need root", nullptr};
         return LockedLauncher{install("sticky", 01777, 0777), "", nullptr};
       },
       not_replaceable},
      {"a file marked immutable, run by root", false,
       [&] {
         LockedLauncher locked{install("immutable", 0755, 0755), "", nullptr};
         auto mark = std::make_shared<UnchangeableMark>(locked.path);
         if (!mark->set()) return LockedLauncher{"", "no immutable mark here", nullptr};
         locked.keeper = mark;
         return locked;
       },
       not_replaceable},
      // The .deb: /usr/bin/Quor_Launcher of root's, started by a player.
      {"installed from a package, started by a player", true, [&] { return packaged("deb"); },
       in_package},
      // Root may write the file, but dpkg keeps it: replaced, dpkg's record would lie.
      {"installed from a package, started by root", false, [&] { return packaged("deb-root"); },
       in_package},
  };
  int index = 0;
  for (const Case& c : cases) {
    const LockedLauncher locked = c.lock();
    if (locked.path.empty()) {
      std::printf("[  SKIPPED ] %s: %s\n", c.name, locked.skip.c_str());
      continue;
    }
    // Folders of the case's own, the player's: the game goes into one, the data folder is the
    // other.
    const std::string player = work / ("player-" + std::to_string(++index));
    const std::string client = player + "/client", data = player + "/data";
    fs::create_directories(client);
    fs::create_directories(data);
    const bool forked = c.by_player && root;
    for (const std::string& folder : {player, client, data}) {
      if (forked) {
        ASSERT_TRUE(give_to_other_user(folder)) << folder;
      }
    }
    const std::string summary_path = player + "/summary.json";
    const auto run_and_summarise = [&] {
      setenv("XDG_DATA_HOME", data.c_str(), 1);
      std::vector<TelemetryEvent> events;
      const SyncResult run = patch::sync_client(
          client, locked.path, realm.base_url(), false, true,
          [&](const TelemetryEvent& e) { events.push_back(e); }, {}, nullptr);
      write_file(summary_path, run_summary(run, events).dump());
      return 0;
    };
    if (forked) {
      ASSERT_EQ(run_as_other_user(run_and_summarise), 0) << c.name;
    } else {
      run_and_summarise();
    }
    setenv("XDG_DATA_HOME", realm.data_dir().c_str(), 1);

    const Json summary = Json::parse(read_file(summary_path));
    EXPECT_TRUE(summary.at("ok").get<bool>()) << c.name << ": " << summary.dump();
    EXPECT_FALSE(summary.at("self_update_started").get<bool>()) << c.name;
    const Json& phases = summary.at("phases");
    EXPECT_EQ(std::count(phases.begin(), phases.end(), "self_updating"), 0)
        << c.name << ": the run never says it updates the launcher";
    EXPECT_EQ(phases.back(), "ready") << c.name << ": " << phases.dump();
    EXPECT_GT(summary.at("files_updated").get<std::uint64_t>(), 0u)
        << c.name << ": the run installed the game";
    EXPECT_TRUE(file_exists(client + "/engine.exe") &&
                read_file(client + "/engine.exe") == read_file(realm.source("engine.exe")))
        << c.name;
    EXPECT_EQ(summary.at("notice_version"), "2.1.9") << c.name;
    const std::string notice = summary.at("notice");
    EXPECT_EQ(notice.rfind("Quor_Launcher 2.1.9 is available" + c.why, 0), 0u)
        << c.name << ": " << notice;
    if (c.why == not_replaceable) {
      EXPECT_NE(notice.find(locked.path), std::string::npos) << c.name << ": " << notice;
    }
    for (const char* windows_word : {".exe", "portal"}) {
      EXPECT_EQ(notice.find(windows_word), std::string::npos) << c.name << ": " << notice;
    }
    EXPECT_FALSE(fs::exists(data + "/Quor/Quor_Launcher.staged"))
        << c.name << ": nothing downloaded, nothing to hand over to";
    EXPECT_EQ(read_file(locked.path), launcher_bytes) << c.name;
  }
}

}  // namespace
}  // namespace quor::test
