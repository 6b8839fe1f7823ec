// The page's actions as the window receives them: replies, window operations, preferences and
// game settings written to disk, and the messages that must be ignored.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "app/game_folder.h"
#include "app/launcher_config.h"
#include "game/game_settings.h"
#include "game/state_snapshot.h"
#include "support/recording_page_host.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace fs = std::filesystem;
using quor::test::file_exists;
using quor::test::InstalledPageHost;
using quor::test::read_file;
using quor::test::RecordingPageHost;
using quor::test::TempDir;
using quor::test::write_file;

namespace quor::app {
namespace {

// Nothing listens on port 1 of the loopback address: a run fails at its first fetch.
const std::string kDeadService = "http://127.0.0.1:1/patch";

// Every field of a settings record, by name.
Json game_json(const game::GameSettings& settings) {
  // The snapshot is built with a default LauncherConfig because only its "game" part is taken.
  // Comparing two records as JSON covers each field the snapshot lists in one check, and a failure
  // prints the names along with the values.
  return game::build_state_snapshot(LauncherConfig{}, settings).at("game");
}

// A private data folder and client folder, the launcher's state pointing at them, and a page
// host whose "UI thread" is the test thread.
class PageDispatcherTest : public ::testing::Test {
 protected:
  PageDispatcherTest() {
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    setenv("HOME", (root_ / "home").c_str(), 1);
    fs::create_directories(client_);
    fs::create_directories(root_ / "data");
    // A game was installed there: runs go ahead (one for a folder without a game only asks the
    // player first, install_offer.h).
    write_file(client_ + "/.quor_version", "1.0.0");
    with_config([this](LauncherConfig& config, game::GameSettings&) {
      config.client_dir = client_;
      config.patch_base_url = kDeadService;
      config.auto_patch = false;
    });
    app_state().open_folder = [this](const std::string& folder) {
      opened_folders_.push_back(folder);
      return true;
    };
  }

  // Both records are edited under the one config_mutex, since a run's thread may be alive at the
  // same time. The mutex is not recursive: an edit must not call with_config(), config() or
  // settings() itself.
  void with_config(const std::function<void(LauncherConfig&, game::GameSettings&)>& edit) {
    AppState& state = app_state();
    const std::lock_guard<std::mutex> lock(state.config_mutex);
    edit(state.launcher_config, state.game_settings);
  }
  // The copy is taken under the lock and returned after it is released, so a test can compare
  // fields at leisure. It shows what is in memory, while saved_config() shows what reached the
  // disk.
  LauncherConfig config() {
    LauncherConfig copy;
    with_config([&copy](LauncherConfig& config, game::GameSettings&) { copy = config; });
    return copy;
  }
  game::GameSettings settings() {
    game::GameSettings copy;
    with_config([&copy](LauncherConfig&, game::GameSettings& settings) { copy = settings; });
    return copy;
  }
  // The page's message goes through the window's handler, as the host delivers it.
  void send(const std::string& message) {
    // Draining stops as soon as nothing is pending, so events that a run's own thread posts later
    // are not covered. A test that starts a run has to follow send() with pump_until().
    host_.post_page_message(message);
    // The action's own wake-ups included.
    while (host_.run_pending() > 0) {
    }
  }
  // This is also true before a run has begun, so waiting on it alone would end at once. The waits
  // below pair it with a check that telemetry has arrived.
  bool run_over() {
    return !app_state().sync_running.load();
  }
  // The path follows from XDG_DATA_HOME as the constructor sets it. The constructor's own changes
  // are made in memory only, so this file appears once an action saves.
  std::string config_file() const { return root_ / "data/Quor/launcher_config.json"; }
  Json saved_config() const { return Json::parse(read_file(config_file())); }
  // The host keeps its events for the whole test, so this list only grows, oldest first. Tests
  // that send several messages note its size beforehand and expect it to rise by one.
  std::vector<std::string> toasts() const {
    std::vector<std::string> texts;
    for (const Json& event : host_.events_of_type("toast")) texts.push_back(event.at("text"));
    return texts;
  }

  // The order of these members matters: client_ is built from root_, and installed_ refers to
  // host_. Destruction runs backwards, so installed_ goes before the host it refers to, and the
  // temporary folder goes after both.
  TempDir root_;
  const std::string client_ = root_ / "client";
  patch::testing::ScopedServiceSettings settings_{test::test_service_settings()};
  RecordingPageHost host_;
  InstalledPageHost installed_{host_};
  std::vector<std::string> opened_folders_;
};

TEST_F(PageDispatcherTest, ReadyAnswersWithTheStateSnapshotAndNoRunWithoutAutoPatch) {
  // These values are set in memory and never saved, so the reply must come from the live state and
  // not from the file.
  with_config([](LauncherConfig& config, game::GameSettings& settings) {
    config.installed_version = "1.2.3";
    settings.width = 1920;
  });
  send(R"({"action":"ready"})");
  const std::vector<Json> events = host_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("type"), "state");
  EXPECT_EQ(events[0].at("prefs").at("client_dir"), client_);
  EXPECT_EQ(events[0].at("prefs").at("installed_version"), "1.2.3");
  EXPECT_EQ(events[0].at("prefs").at("auto_patch"), false);
  EXPECT_EQ(events[0].at("game").at("width"), 1920);
  EXPECT_EQ(events[0].at("game").at("preset"), "high");
  EXPECT_FALSE(app_state().sync_running.load());
  // A run that had already ended would leave sync_running false as well. A std::thread stays
  // joinable until it is joined, even when its work is done, so this check also catches a run that
  // was short.
  EXPECT_FALSE(app_state().sync_thread.joinable()) << "no run was started";
}

TEST_F(PageDispatcherTest, ReadyWithAutoPatchSendsTheStateThenStartsARun) {
  with_config([](LauncherConfig& config, game::GameSettings&) { config.auto_patch = true; });
  send(R"({"action":"ready"})");
  ASSERT_TRUE(host_.pump_until([&] { return run_over() && !host_.events_of_type("telemetry").empty(); }));
  // The flag may drop before the last event is delivered, so the wait goes on until the newest
  // event is the error. value() supplies an empty phase for an event that has none, where at()
  // would throw.
  ASSERT_TRUE(host_.pump_until([&] {
    const std::vector<Json> events = host_.events();
    return !events.empty() && events.back().value("phase", "") == "error";
  })) << "the run against a dead service ends with its error event";
  // The waits above guarantee a telemetry event besides the state, so index 1 exists.
  const std::vector<Json> events = host_.events();
  EXPECT_EQ(events.front().at("type"), "state") << "the state comes before any run event";
  EXPECT_EQ(events[1].at("type"), "telemetry");
  EXPECT_EQ(events[1].at("phase"), "checking");
}

// Without a game in the folder the page's "ready" starts the run that only asks, whatever
// auto_patch says: the player sees what an install takes before anything is downloaded.
TEST_F(PageDispatcherTest, ReadyWithoutAGameAsksWhetherToInstallIt) {
  fs::remove(client_ + "/.quor_version");
  send(R"({"action":"ready"})");
  ASSERT_TRUE(host_.pump_until(
      [&] { return run_over() && !host_.events_of_type("installOffer").empty(); }));
  const Json offer = host_.events_of_type("installOffer").back();
  EXPECT_EQ(offer.at("folder"), client_);
  EXPECT_NE(offer.at("error"), "") << "the dead service cannot tell the size";
  EXPECT_TRUE(host_.events_of_type("telemetry").empty()) << "no run's step";
  EXPECT_TRUE(fs::is_empty(client_));
}

TEST_F(PageDispatcherTest, WindowActionsReachTheWindowAndSendNothing) {
  // The counter is a pointer to a member function held in a std::function, which calls it on the
  // host it is given. Each message is thus paired with the one counter it should raise.
  struct Case {
    const char* message;
    std::function<int(const RecordingPageHost&)> count;
  };
  const Case cases[] = {
      {R"({"action":"drag"})", &RecordingPageHost::drags},
      {R"({"action":"minimize"})", &RecordingPageHost::minimises},
      {R"({"action":"close"})", &RecordingPageHost::closes_posted},
  };
  for (const Case& c : cases) {
    const int before = c.count(host_);
    send(c.message);
    EXPECT_EQ(c.count(host_), before + 1) << c.message;
  }
  // The loop alone would miss an action that also raised another's counter. If "drag" minimised
  // too, "minimize" would go from 1 to 2 and still pass as before + 1; the final total of 2 fails
  // here.
  EXPECT_EQ(host_.drags(), 1);
  EXPECT_EQ(host_.minimises(), 1);
  EXPECT_EQ(host_.closes_posted(), 1);
  EXPECT_TRUE(host_.scripts().empty());
}

TEST_F(PageDispatcherTest, FolderActionsOpenTheClientFolderAndItsLogs) {
  send(R"({"action":"openFolder"})");
  send(R"({"action":"openCrashLog"})");
  // The fixture makes no logs folder; the paths are compared as text, in the order the actions
  // were sent.
  EXPECT_EQ(opened_folders_, (std::vector<std::string>{client_, client_ + "/logs"}));
  EXPECT_TRUE(host_.scripts().empty());
}

// No home folder, or a link planted in its place into the system's folders, leaves the launcher
// without a game folder. An empty name would be the working folder to the system and the root's
// names once "/setting.ini" is added, so every action that uses the folder stops and says why.
TEST_F(PageDispatcherTest, WithoutAGameFolderNothingIsDoneAnywhereAndThePlayerIsToldToChooseOne) {
  // A game in the working folder is started should an empty name reach the launch.
  const std::string working = root_ / "working";
  write_file(working + "/engine.exe", "#!/bin/sh\ntouch \"$(dirname \"$0\")/started\"\n");
  fs::permissions(working + "/engine.exe", fs::perms(0755));
  // The working folder belongs to the whole process, not to this test, so the old one is kept to
  // be put back.
  const fs::path previous_working = fs::current_path();
  fs::current_path(working);
  // The machine may already have such a file. The later check therefore compares before with
  // after, and the clean-up removes the file only if it was not there at the start.
  const bool root_had_setting_ini = file_exists("/setting.ini");
  with_config([](LauncherConfig& config, game::GameSettings&) { config.client_dir.clear(); });

  struct Case {
    const char* message;
    const char* toast;  // empty: none
  };
  const Case cases[] = {
      {R"({"action":"saveSettings","data":{"preset":"medium","dxvk_enabled":0}})", kNoGameFolder},
      {R"({"action":"play"})", "Game executable not found in client folder."},
      {R"({"action":"openFolder"})", ""},
      {R"({"action":"openCrashLog"})", ""},
  };
  for (const Case& c : cases) {
    const std::size_t before = toasts().size();
    send(c.message);
    if (c.toast[0] == '\0') {
      EXPECT_EQ(toasts().size(), before) << c.message;
    } else {
      ASSERT_EQ(toasts().size(), before + 1) << c.message;
      EXPECT_EQ(toasts().back(), c.toast) << c.message;
    }
  }
  send(R"({"action":"sync"})");
  // "sync" stands apart from the table because its answer comes from the run's thread as
  // telemetry, after send() may have returned, and not as a toast.
  ASSERT_TRUE(host_.pump_until([&] { return run_over() && !host_.events_of_type("telemetry").empty(); }));
  const Json failure = host_.events_of_type("telemetry").back();
  EXPECT_EQ(failure.at("phase"), "error");
  EXPECT_EQ(failure.at("error"), kNoGameFolder);
  // The default is false, so an event that lacks the member fails the check as well.
  EXPECT_EQ(failure.value("first_install", false), true) << "no game to play offline";

  // A game started by mistake would have a watcher here. It is joined before the folder is
  // examined, so that a late marker file is not missed.
  if (app_state().game_thread.joinable()) app_state().game_thread.join();
  fs::current_path(previous_working);
  EXPECT_TRUE(opened_folders_.empty());
  EXPECT_FALSE(file_exists(working + "/started")) << "the game in the working folder was started";
  // The folder should hold engine.exe alone, which gives a distance of 1; one more file, whatever
  // its name, makes it 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(working), fs::directory_iterator()), 1)
      << "a run or a save wrote into the working folder";
  EXPECT_EQ(file_exists("/setting.ini"), root_had_setting_ini) << "a save wrote into the root";
  if (!root_had_setting_ini && file_exists("/setting.ini")) fs::remove("/setting.ini");
  EXPECT_EQ(saved_config().at("client_dir"), "") << "the preferences are saved all the same";
  EXPECT_EQ(config().client_dir, "");
}

TEST_F(PageDispatcherTest, ActionsAnsweredWithAToast) {
  struct Case {
    const char* message;
    const char* toast;
  };
  const Case cases[] = {
      {R"({"action":"killGame"})", "Use Task Manager or close OSMARIND game window cleanly."},
      // The client folder holds no game yet.
      {R"({"action":"play"})", "Game executable not found in client folder."},
  };
  for (const Case& c : cases) {
    const std::size_t before = toasts().size();
    send(c.message);
    // This has to be an ASSERT: with no toast at all, back() on an empty vector would be undefined
    // behaviour.
    ASSERT_EQ(toasts().size(), before + 1) << c.message;
    EXPECT_EQ(toasts().back(), c.toast);
  }
}

TEST_F(PageDispatcherTest, MessagesThatNameNoActionOfOursAreIgnored) {
  const char* const messages[] = {
      R"({"action":"Ready"})",          // actions match case-sensitively
      R"({"action":"reboot"})",
      R"({"action":""})",
      R"({"force":true})",              // no action at all
      R"({"action":5})",
      R"(["ready"])",                   // not an object
      R"("ready")",
      R"({"action":"ready")",           // not JSON
      "",
      R"({"action":"sync","force":1})",  // force must be a boolean
      R"({"action":"sync","force":"yes"})",
      R"({"action":"saveSettings"})",   // nothing to save
      R"({"action":"saveSettings","data":5})",
      R"({"action":"ackChangelog","version":3})",
      // The installed game's actions, without the folder they were asked about.
      R"({"action":"installGame"})",
      R"({"action":"installGame","folder":5})",
      R"({"action":"moveGame","from":"/a","to":"/b"})",
      R"({"action":"cancelMove"})",
      R"({"action":"uninstallGame"})",
      R"({"action":"uninstallGame","folder":"/elsewhere","with_player_files":true})",
      R"({"action":"uninstallGame","with_player_files":1})",
  };
  with_config([](LauncherConfig& config, game::GameSettings&) { config.auto_patch = true; });
  for (const char* message : messages) send(message);
  EXPECT_TRUE(host_.scripts().empty());
  EXPECT_EQ(host_.wakeups_posted(), 0);
  EXPECT_EQ(host_.drags() + host_.minimises() + host_.closes_posted(), 0);
  EXPECT_FALSE(app_state().sync_thread.joinable()) << "no run was started";
  EXPECT_FALSE(file_exists(config_file())) << "nothing was saved";
  EXPECT_FALSE(file_exists(client_ + "/setting.ini"));
  EXPECT_TRUE(opened_folders_.empty());
}

TEST_F(PageDispatcherTest, SyncStartsARunWithOrWithoutForce) {
  for (const char* message : {R"({"action":"sync"})", R"({"action":"sync","force":true})",
                              R"({"action":"sync","force":false})"}) {
    // Telemetry from earlier rounds is still in the list, so the wait is for more than there was.
    // Each round also has to end before the next send, because a request made during a run is
    // dropped.
    const std::size_t before = host_.events_of_type("telemetry").size();
    send(message);
    ASSERT_TRUE(host_.pump_until([&] {
      return run_over() && host_.events_of_type("telemetry").size() > before;
    })) << message;
    EXPECT_EQ(host_.events().back().at("phase"), "error") << message;
  }
}

TEST_F(PageDispatcherTest, ASecondSyncWhileARunIsGoingIsDropped) {
  // The run stops at its first event until released, so it is surely still going.
  host_.hold_wakeups();
  send(R"({"action":"sync"})");
  ASSERT_TRUE(host_.wait_until([&] { return host_.held_wakeups() == 1; }));
  // Should the second request wait for the first run instead of dropping, the held run is let go
  // after a while so that the test fails instead of hanging.
  std::atomic<bool> second_sent{false};
  // In the expected course the second send returns at once, the flag is set and the run is
  // released straight away; the 20 seconds only pass when that send blocks. The thread uses locals
  // by reference, so it must be joined before they go.
  std::thread releaser([&] {
    host_.wait_until([&] { return second_sent.load(); }, std::chrono::seconds(20));
    host_.release_wakeups();
  });
  send(R"({"action":"sync","force":true})");
  second_sent = true;
  // The sync thread is stuck on its held event until the releaser lets it go, so the releaser is
  // joined first.
  releaser.join();
  // Whatever was started has ended once the thread that holds the last run is joined.
  app_state().sync_thread.join();
  // The run's thread has ended and can post nothing more, so there is no condition to wait for,
  // only what it left behind to deliver.
  host_.pump_until([] { return true; });
  // "checking" events that name a file are left out, so that one run counts once however many
  // files it checks.
  const auto runs_started = [&] {
    int starts = 0;
    for (const Json& event : host_.events_of_type("telemetry")) {
      if (event.at("phase") == "checking" && event.at("current_file") == "") ++starts;
    }
    return starts;
  };
  EXPECT_EQ(runs_started(), 1);

  // Once the run is over the next request starts a new one.
  send(R"({"action":"sync"})");
  // The first run's events are still in the list, so the new run brings the count from 1 to 2.
  ASSERT_TRUE(host_.pump_until([&] { return run_over() && runs_started() == 2; }));
}

// The changelog's dialog and the notice of a launcher that cannot update itself: each is kept
// dismissed for the version the page names, and neither touches the other.
TEST_F(PageDispatcherTest, EachAcknowledgementStoresItsOwnVersion) {
  struct Case {
    const char* message;
    const char* member;  // of launcher_config.json
    const char* stored;
  };
  const Case cases[] = {
      {R"({"action":"ackChangelog","version":"2.4.0"})", "last_seen_changelog", "2.4.0"},
      {R"({"action":"ackChangelog","version":"2.5.0 «Frost»"})", "last_seen_changelog",
       "2.5.0 «Frost»"},
      {R"({"action":"ackLauncherNotice","version":"2.1.9"})", "dismissed_launcher_notice",
       "2.1.9"},
      {R"({"action":"ackChangelog"})", "last_seen_changelog", ""},
      {R"({"action":"ackLauncherNotice","version":"3.0 «Ember»"})", "dismissed_launcher_notice",
       "3.0 «Ember»"},
      {R"({"action":"ackLauncherNotice"})", "dismissed_launcher_notice", ""},
  };
  Json before = Json::parse(launcher_config_text(config()));
  for (const Case& c : cases) {
    send(c.message);
    Json expected = before;
    expected[c.member] = c.stored;
    EXPECT_EQ(Json::parse(launcher_config_text(config())), expected) << c.message;
    EXPECT_EQ(saved_config(), expected) << c.message;
    before = expected;
  }
  EXPECT_TRUE(host_.scripts().empty()) << "no reply";
}

TEST_F(PageDispatcherTest, SavingAPresetChangesOnlyThePresetAndItsSwitches) {
  // Two fields that no preset decides get chosen values here, and the checks at the end follow
  // them through the save into setting.ini.
  game::GameSettings before = settings();
  before.sound_fx = 0;
  before.chat_font_size = 14;
  with_config([&before](LauncherConfig&, game::GameSettings& s) { s = before; });
  const LauncherConfig prefs_before = config();

  send(R"({"action":"saveSettings","data":{"preset":"medium"}})");

  // The message carries only "medium"; the launcher derives the five switches from it. Starting
  // from the earlier record makes the comparison cover the other fields too, which must be as they
  // were.
  game::GameSettings expected = before;
  expected.preset = "medium";
  expected.shadow = 0;
  expected.water = 0;
  expected.grass = 1;
  expected.effect = 1;
  expected.high_effect = 0;
  EXPECT_EQ(game_json(settings()), game_json(expected));
  EXPECT_EQ(config().patch_base_url, prefs_before.patch_base_url);
  EXPECT_EQ(toasts(), std::vector<std::string>{"Settings saved to setting.ini."});
  EXPECT_EQ(saved_config().at("patch_base_url"), kDeadService);
  EXPECT_EQ(saved_config().at("client_dir"), client_);
  ASSERT_TRUE(file_exists(client_ + "/setting.ini"));
  // Reading the file back checks the disk separately from memory, since a save could update one
  // and not the other.
  const game::GameSettings reread = game::read_game_settings(client_);
  EXPECT_EQ(reread.shadow, 0);
  EXPECT_EQ(reread.grass, 1);
  EXPECT_EQ(reread.sound_fx, 0);
  EXPECT_EQ(reread.chat_font_size, 14);
}

TEST_F(PageDispatcherTest, SavingTheWholeFormStoresEveryFieldItOwns) {
  // The message below tries to replace both of these with "9.9.9". Known values beforehand let the
  // test tell a refused member from one that was merely empty.
  with_config([](LauncherConfig& config, game::GameSettings&) {
    config.installed_version = "1.0.0";
    config.last_seen_changelog = "1.0.0";
  });
  send(R"({"action":"saveSettings","data":{
      "preset":"low","width":1920.7,"height":1080,"windowed":true,"borderless":false,
      "bgm":0,"sound_fx":0,"shadow":1,"water":1,"grass":1,"effect":1,"high_effect":1,
      "alt_bar":0,"dps_hud":0,"tracker_hud":1,"countdown_skill":0,"countdown_item":0,
      "clean_login":0,"filter_stat_spam":0,"filter_mana_spam":0,"hold_to_run":0,"fps_graph":1,
      "dxvk_enabled":0,"fps_cap":144,"minimize_throttle":0,"server_clock":0,
      "schedule_btn_show":0,"chat_font_size":16,"chat_font_bold":1,"hp_num_show":1,
      "auto_normal_attack":1,"show_helmet":1,
      "patch_base_url":"","status_url":"https://elsewhere.test/api/status",
      "auto_patch":false,"close_on_launch":true,"download_limit_kib":20480,
      "client_dir":"/elsewhere","installed_version":"9.9.9","last_seen_changelog":"9.9.9"}})");

  game::GameSettings expected;
  expected.preset = "low";
  expected.width = 1920;  // a fraction is cut off
  expected.height = 1080;
  expected.windowed = 1;  // true is 1
  expected.borderless = 0;
  expected.bgm = 0;
  expected.sound_fx = 0;
  // The preset decides the five graphics switches; the members of their names are not read.
  expected.shadow = expected.water = expected.grass = expected.effect = expected.high_effect = 0;
  expected.alt_bar = 0;
  expected.dps_hud = 0;
  expected.tracker_hud = 1;
  expected.countdown_skill = 0;
  expected.countdown_item = 0;
  expected.clean_login = 0;
  expected.filter_stat_spam = 0;
  expected.filter_mana_spam = 0;
  expected.hold_to_run = 0;
  expected.fps_graph = 1;
  expected.dxvk_enabled = 0;
  expected.fps_cap = 144;
  expected.minimize_throttle = 0;
  expected.server_clock = 0;
  expected.schedule_btn_show = 0;
  expected.chat_font_size = 16;
  expected.chat_font_bold = 1;
  expected.hp_num_show = 1;
  expected.auto_normal_attack = 1;
  expected.show_helmet = 1;
  EXPECT_EQ(game_json(settings()), game_json(expected));

  const Json saved = saved_config();
  // The constructor put kDeadService here, so the empty string proves that the page's value
  // replaced it and that no default was filled in on the way.
  EXPECT_EQ(saved.at("patch_base_url"), "") << "an empty field is stored as it is";
  EXPECT_EQ(saved.at("status_url"), "https://elsewhere.test/api/status");
  EXPECT_EQ(saved.at("auto_patch"), false);
  EXPECT_EQ(saved.at("close_on_launch"), true);
  EXPECT_EQ(saved.at("download_limit_kib"), 20480);
  EXPECT_EQ(saved.at("client_dir"), client_) << "never changed by the page";
  EXPECT_EQ(saved.at("installed_version"), "1.0.0");
  EXPECT_EQ(saved.at("last_seen_changelog"), "1.0.0");
  EXPECT_EQ(game_json(game::read_game_settings(client_)), game_json(expected));
  EXPECT_EQ(toasts(), std::vector<std::string>{"Settings saved to setting.ini."});
}

TEST_F(PageDispatcherTest, NumbersBeyondThirtyTwoBitsSaturate) {
  // Two numbers are written with an exponent and two as plain integers, because the JSON library
  // holds these as different types and each kind needs its own limit. For example, 3000000000 fits
  // a 64-bit integer but exceeds 2147483647, and wrapping would make it negative.
  send(R"({"action":"saveSettings","data":{
      "width":1e10,"height":-1e300,"fps_cap":3000000000,"chat_font_size":-3000000000}})");
  EXPECT_EQ(settings().width, 2147483647);
  // The lowest value is spelled as a subtraction because 2147483648 does not fit an int, and the
  // minus sign is applied only after the literal is read.
  EXPECT_EQ(settings().height, -2147483647 - 1);
  EXPECT_EQ(settings().fps_cap, 2147483647);
  EXPECT_EQ(settings().chat_font_size, -2147483647 - 1);
  EXPECT_EQ(game::read_game_settings(client_).width, 2147483647) << "and so they are written";
}

TEST_F(PageDispatcherTest, TheDownloadLimitIsAWholeNumberOfKibPerSecond) {
  struct Case {
    const char* member;  // JSON text of "download_limit_kib"
    bool saved;
    std::uint64_t limit;
  };
  const Case cases[] = {
      {"1024", true, 1024},
      {"0", true, 0},  // no limit
      {"18446744073709551615", true, 18446744073709551615u},
      // What a hand-made message may carry; the library would wrap or cut it.
      {"-1024", false, 0},
      {"1.5", false, 0},
      {"true", false, 0},
      {"\"1024\"", false, 0},
  };
  for (const Case& c : cases) {
    // Without this, the file from an accepted case would still be there and a refused one would
    // look saved. Removing a file that does not exist is no error.
    fs::remove(config_file());
    // The limit goes back to 0 before each case, so 0 is what a refused member must leave behind.
    // The case "0" expects the same limit and is told apart by its file and toast.
    with_config([](LauncherConfig& config, game::GameSettings&) { config.download_limit_kib = 0; });
    const std::size_t before = toasts().size();
    // The member is pasted in as raw JSON, so the quotes inside "\"1024\"" make it a string, while
    // 1024 without them is a number.
    send(std::string(R"({"action":"saveSettings","data":{"download_limit_kib":)") + c.member +
         "}}");
    EXPECT_EQ(config().download_limit_kib, c.limit) << c.member;
    EXPECT_EQ(file_exists(config_file()), c.saved) << c.member;
    EXPECT_EQ(toasts().size(), before + (c.saved ? 1 : 0)) << c.member;
    if (c.saved) {
      EXPECT_EQ(saved_config().at("download_limit_kib"), c.limit) << c.member;
    }
  }
}

// The release channel the page applies: a channel's name is kept, any other text is live; another
// channel than the one followed is checked at once (a run starts), the same one again is not.
TEST_F(PageDispatcherTest, AnotherReleaseChannelIsSavedAndCheckedAtOnce) {
  struct Case {
    std::string member;  // JSON text of "channel"
    std::string channel;
    bool run;
  };
  const std::vector<Case> cases = {
      {"\"staging\"", "staging", true},  {"\"staging\"", "staging", false},
      {"\"live\"", "live", true},        {"\"Staging\"", "live", false},
      {"\"../x\"", "live", false},       {"\"\"", "live", false},
      {"\"pts-2\"", "pts-2", true},      {"\"" + std::string(33, 'a') + "\"", "live", true},
      {"\"staging\\n\"", "live", false},
  };
  for (const Case& c : cases) {
    const std::size_t before = host_.events_of_type("telemetry").size();
    send(R"({"action":"saveSettings","data":{"channel":)" + c.member + "}}");
    EXPECT_EQ(config().channel, c.channel) << c.member;
    EXPECT_EQ(saved_config().at("channel"), c.channel) << c.member;
    ASSERT_TRUE(host_.pump_until([&] {
      return run_over() && (!c.run || host_.events_of_type("telemetry").size() > before);
    })) << c.member;
    EXPECT_EQ(host_.events_of_type("telemetry").size() > before, c.run) << c.member;
  }
  // Of another JSON type the member ends the action, as any other member would.
  send(R"({"action":"saveSettings","data":{"channel":5}})");
  EXPECT_EQ(config().channel, "live");
}

TEST_F(PageDispatcherTest, AMemberOfTheWrongTypeStopsTheSaveWhereItIs) {
  // The faulty width sits between two valid members: "ultra" is taken, "wide" ends the reading,
  // and 900 never replaces the height of 720.
  send(R"({"action":"saveSettings","data":{"preset":"ultra","width":"wide","height":900}})");
  EXPECT_EQ(settings().preset, "ultra") << "what was read before the fault stays in memory";
  EXPECT_EQ(settings().height, 720) << "nothing after it was read";
  // Memory and disk differ after such a message: the new preset is live, yet neither file has been
  // written.
  EXPECT_FALSE(file_exists(config_file()));
  EXPECT_FALSE(file_exists(client_ + "/setting.ini"));
  EXPECT_TRUE(host_.scripts().empty()) << "no toast";
}

TEST_F(PageDispatcherTest, ASettingIniThatCannotBeWrittenIsNamedInTheToast) {
  struct Case {
    const char* name;
    std::function<std::string(const TempDir&)> client;  // prepares the client folder
  };
  const Case cases[] = {
      {"temporary file blocked by a folder",
       [](const TempDir& root) {
         // A folder already has the temporary file's name, so that file cannot be created and the
         // save fails before setting.ini is touched.
         fs::create_directories(root / "blocked/setting.ini.tmp");
         return root / "blocked";
       }},
      {"client folder gone", [](const TempDir& root) { return root / "gone"; }},
      // Planted by another user who may write the folder: the save must not copy the player's
      // file into it.
      {"setting.ini a link to a private file",
       [](const TempDir& root) {
         write_file(root / "private/secret.ini", "SECRET_TOKEN=hunter2\n");
         fs::permissions(root / "private/secret.ini", fs::perms(0600));
         fs::create_directories(root / "shared");
         fs::create_symlink(root / "private/secret.ini", root / "shared/setting.ini");
         return root / "shared";
       }},
  };
  for (const Case& c : cases) {
    const std::string client = c.client(root_);
    with_config([&client](LauncherConfig& config, game::GameSettings&) { config.client_dir = client; });
    // This is noted before the save because only the last case has a link. is_symlink() answers
    // false for a missing path, so the first two cases expect no link and no file afterwards.
    const bool linked = fs::is_symlink(client + "/setting.ini");
    const std::size_t before = toasts().size();
    send(R"({"action":"saveSettings","data":{"preset":"medium"}})");
    ASSERT_EQ(toasts().size(), before + 1) << c.name;
    EXPECT_EQ(toasts().back(), "Settings could not be saved to " + client + "/setting.ini.")
        << c.name;
    EXPECT_EQ(fs::is_symlink(client + "/setting.ini"), linked) << c.name;
    // For the link this stays true, since the private file it leads to exists throughout; for the
    // other two it must stay false.
    EXPECT_EQ(file_exists(client + "/setting.ini"), linked) << c.name << ": nothing is written";
    // A failure on the game's file does not hold back the launcher's own preferences, which live
    // in the data folder.
    EXPECT_EQ(saved_config().at("client_dir"), client) << c.name << ": the preferences are saved";
  }
  // An unchanged link does not prove that nothing was written through it, so the target's content
  // is checked as well.
  EXPECT_EQ(read_file(root_ / "private/secret.ini"), "SECRET_TOKEN=hunter2\n");
}

TEST_F(PageDispatcherTest, SavingAppliesTheRendererChoice) {
  // Plain text will do for the library, since the test compares bytes and loads nothing.
  write_file(client_ + "/dxvk/d3d9.dll", "dxvk build");
  send(R"({"action":"saveSettings","data":{"dxvk_enabled":1}})");
  EXPECT_EQ(read_file(client_ + "/d3d9.dll"), "dxvk build");
  // The order counts: the first save has put d3d9.dll beside the game, so its absence now shows
  // that switching off removes it. Sent alone, this message would pass with nothing to remove.
  send(R"({"action":"saveSettings","data":{"dxvk_enabled":0}})");
  EXPECT_FALSE(file_exists(client_ + "/d3d9.dll"));
}

}  // namespace
}  // namespace quor::app
