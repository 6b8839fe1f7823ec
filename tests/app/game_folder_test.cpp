// The settings page's "Change..." button: the folder chooser's answer becomes the game folder
// (or is refused with its reason), and the next sync brings the game there, also when a run for
// the old folder was going.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/launcher_config.h"
#include "app/sync_runner.h"
#include "game/game_settings.h"
#include "support/realm_fixture.h"
#include "support/recording_page_host.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace fs = std::filesystem;
using quor::test::file_exists;
using quor::test::InstalledPageHost;
using quor::test::read_file;
using quor::test::Realm;
using quor::test::RecordingPageHost;
using quor::test::TempDir;
using quor::test::write_file;

namespace quor::app {
namespace {

constexpr const char* kChoose = R"({"action":"chooseClientFolder"})";
// Nothing listens on port 1 of the loopback address: a run fails at its first fetch.
const std::string kDeadService = "http://127.0.0.1:1/patch";

std::vector<std::string> toasts(const RecordingPageHost& host) {
  std::vector<std::string> texts;
  for (const Json& event : host.events_of_type("toast")) texts.push_back(event.at("text"));
  return texts;
}

// A private data folder, a game folder in use, and a page host whose "UI thread" is the test
// thread.
class GameFolderTest : public ::testing::Test {
 protected:
  GameFolderTest() {
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    setenv("HOME", (root_ / "home").c_str(), 1);
    fs::create_directories(current_);
    AppState& state = app_state();
    const std::lock_guard<std::mutex> lock(state.config_mutex);
    state.launcher_config.client_dir = current_;
    state.launcher_config.patch_base_url = kDeadService;
    state.launcher_config.installed_version = "1.0.0";
  }
  void send(const std::string& message) {
    host_.post_page_message(message);
    while (host_.run_pending() > 0) {
    }
  }
  void wait_for_runs() {
    ASSERT_TRUE(host_.pump_until([] { return !app_state().sync_running.load(); }));
    if (app_state().sync_thread.joinable()) app_state().sync_thread.join();
    host_.run_pending();
  }
  std::string config_file() const { return root_ / "data/Quor/launcher_config.json"; }

  TempDir root_;
  const std::string current_ = root_ / "current";
  patch::testing::ScopedServiceSettings settings_{test::test_service_settings()};
  RecordingPageHost host_;
  InstalledPageHost installed_{host_};
};

TEST_F(GameFolderTest, TheChooserOpensAtTheGameFolderAndACancelChangesNothing) {
  host_.script_folder_choice(std::nullopt);
  send(kChoose);
  ASSERT_EQ(host_.folder_choosers().size(), 1u);
  EXPECT_EQ(host_.folder_choosers()[0].caption, "Choose the Game Folder");
  EXPECT_EQ(host_.folder_choosers()[0].text, current_);
  EXPECT_EQ(launcher_config_snapshot().client_dir, current_);
  EXPECT_EQ(launcher_config_snapshot().installed_version, "1.0.0");
  EXPECT_FALSE(file_exists(config_file()));
  EXPECT_TRUE(host_.scripts().empty()) << "no event at all";
  EXPECT_FALSE(app_state().sync_thread.joinable()) << "no run";
}

TEST_F(GameFolderTest, WhereTheGameGoesForTheFolderChosen) {
  const std::string empty = root_ / "empty";
  fs::create_directories(empty);
  const std::string copy = root_ / "copy";
  write_file(copy + "/engine.exe", "a copy of the game");
  // An install that was cut short before engine.exe arrived.
  const std::string partial = root_ / "partial";
  fs::create_directories(partial + "/.quor_staging");
  const std::string documents = root_ / "documents";
  write_file(documents + "/letter.txt", "the player's own");
  const std::string trailing = root_ / "trailing";
  fs::create_directories(trailing);
  struct Case {
    std::string chosen;
    std::string folder;
  };
  const Case cases[] = {
      {empty, empty},
      {copy, copy},
      {partial, partial},
      // The game's files never mix with the player's own.
      {documents, documents + "/OSMARIND"},
      {trailing + "/", trailing},
  };
  for (const Case& c : cases) {
    // Each choice is made from the folder without a game: one from a folder with the game would
    // move it (game_move_action.h).
    {
      AppState& state = app_state();
      const std::lock_guard<std::mutex> lock(state.config_mutex);
      state.launcher_config.client_dir = current_;
    }
    host_.script_folder_choice(c.chosen);
    const std::size_t events = host_.events().size();
    send(kChoose);
    wait_for_runs();
    EXPECT_EQ(launcher_config_snapshot().client_dir, c.folder) << c.chosen;
    EXPECT_EQ(launcher_config_snapshot().installed_version, "") << c.chosen << ": nothing installed there yet";
    const Json saved = Json::parse(read_file(config_file()));
    EXPECT_EQ(saved.at("client_dir"), c.folder) << c.chosen;
    EXPECT_TRUE(fs::is_directory(c.folder)) << c.chosen;

    // The page hears the new state, a toast names the folder, and a run starts there.
    const std::vector<Json> all = host_.events();
    const std::vector<Json> now(all.begin() + static_cast<long>(events), all.end());
    ASSERT_GE(now.size(), 3u) << c.chosen;
    EXPECT_EQ(now[0].at("type"), "state") << c.chosen;
    EXPECT_EQ(now[0].at("prefs").at("client_dir"), c.folder) << c.chosen;
    EXPECT_EQ(now[1], Json({{"type", "toast"}, {"text", "Game folder: " + c.folder}})) << c.chosen;
    // A folder with the game is checked and repaired by a run; one without is asked about first.
    const bool holds_game = c.folder == copy || c.folder == partial;
    EXPECT_EQ(now[2].at("type"), holds_game ? "telemetry" : "installOffer") << c.chosen;
  }
  EXPECT_EQ(read_file(documents + "/letter.txt"), "the player's own");
}

TEST_F(GameFolderTest, AFolderTheGameCannotGoIntoIsRefusedWithItsReason) {
  const std::string link_to_system = root_ / "share_link";
  fs::create_directory_symlink("/usr/share", link_to_system);
  write_file(root_ / "a_file", "not a folder");
  // A folder of the player's whose subfolder for the game was planted as a link into the system.
  const std::string planted = root_ / "planted";
  write_file(planted + "/notes.txt", "x");
  fs::create_directory_symlink("/usr/share", planted + "/OSMARIND");
  const std::string not_utf8 = root_ / "caf\xe9";
  fs::create_directories(not_utf8);
  struct Case {
    std::string chosen;
    std::string toast;
  };
  const auto refused = [](const std::string& folder, const std::string& reason) {
    return "The game cannot go into " + folder + ": " + reason;
  };
  const Case cases[] = {
      {"/usr/bin", refused("/usr/bin", "it is one of the system's folders.")},
      {link_to_system, refused(link_to_system, "it is one of the system's folders.")},
      {planted, refused(planted + "/OSMARIND", "it is one of the system's folders.")},
      {"/", refused("/", "it is one of the system's folders.")},
      {"games", refused("games", "it is not a full path.")},
      {root_ / "missing", refused(root_ / "missing", "it is not a folder you can write to.")},
      {root_ / "a_file", refused(root_ / "a_file", "it is not a folder you can write to.")},
      {not_utf8, refused(root_ / "caf\xef\xbf\xbd", "its name is not UTF-8 text.")},
  };
  for (const Case& c : cases) {
    host_.script_folder_choice(c.chosen);
    send(kChoose);
    EXPECT_EQ(toasts(host_).back(), c.toast) << c.chosen;
    EXPECT_EQ(launcher_config_snapshot().client_dir, current_) << c.chosen;
    EXPECT_EQ(launcher_config_snapshot().installed_version, "1.0.0") << c.chosen;
  }
  EXPECT_EQ(host_.events_of_type("state").size(), 0u);
  EXPECT_FALSE(file_exists(config_file())) << "nothing was saved";
  EXPECT_FALSE(app_state().sync_thread.joinable()) << "no run";
}

// Fedora Silverblue, Kinoite and Bazzite keep the homes under /var: a folder in the player's home
// is the player's there too, and a link in it that leads into the system's folders is still
// refused. Only root may make a home under /var/lib for the test; it is removed afterwards.
TEST_F(GameFolderTest, AFolderInAHomeUnderVarIsTakenButALinkOutOfItIsNot) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a home under /var/lib needs root";
  char pattern[] = "/var/lib/quor-home-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string home = pattern;
  struct Remove {
    std::string path;
    ~Remove() { fs::remove_all(path); }
  } remove{home};
  setenv("HOME", home.c_str(), 1);
  const std::string games = home + "/Games";
  fs::create_directories(games);
  fs::create_directory_symlink("/usr/share", home + "/Shared");

  host_.script_folder_choice(home + "/Shared");
  send(kChoose);
  EXPECT_EQ(toasts(host_).back(),
            "The game cannot go into " + home + "/Shared: it is one of the system's folders.");
  EXPECT_EQ(launcher_config_snapshot().client_dir, current_);

  host_.script_folder_choice(games);
  send(kChoose);
  wait_for_runs();
  EXPECT_EQ(toasts(host_).back(), "Game folder: " + games);
  EXPECT_EQ(launcher_config_snapshot().client_dir, games);
}

TEST_F(GameFolderTest, TheNewFolderSurvivesARestartWhileItIsStillEmpty) {
  const std::string chosen = root_ / "chosen";
  fs::create_directories(chosen);
  host_.script_folder_choice(chosen);
  send(kChoose);
  wait_for_runs();
  // The run against the dead service installed nothing; the next start keeps the choice.
  EXPECT_TRUE(fs::is_empty(chosen));
  EXPECT_EQ(load_launcher_config(root_ / "launcher").client_dir, chosen);
}

// Against a real realm: the choice moves the game, and a run going for the old folder when the
// player chooses stops and is followed by one for the new folder.
TEST(GameFolderRealmTest, AChoiceDuringARunMovesTheInstallToTheChosenFolder) {
  Realm realm{test::small_client(), "1.4.2"};
  ASSERT_TRUE(realm.sync().ok);  // the realm's own folder holds the client, for the copy below
  const std::string old_folder = realm.root() + "/old";
  const std::string chosen = realm.root() + "/chosen";
  fs::create_directories(old_folder);
  fs::create_directories(chosen);
  RecordingPageHost host;
  InstalledPageHost installed(host);
  {
    AppState& state = app_state();
    const std::lock_guard<std::mutex> lock(state.config_mutex);
    state.launcher_config.client_dir = old_folder;
    state.launcher_config.patch_base_url = realm.base_url();
    // The player said Install for the old folder; the install follows the choice.
    state.install_approved_folder = old_folder;
  }
  const auto send = [&host](const std::string& message) {
    host.post_page_message(message);
    while (host.run_pending() > 0) {
    }
  };
  const auto runs_over = [&host] {
    EXPECT_TRUE(host.pump_until([] { return !app_state().sync_running.load(); }));
    if (app_state().sync_thread.joinable()) app_state().sync_thread.join();
    host.run_pending();
  };

  // The first install into the old folder stops at its first event until released.
  host.hold_wakeups();
  start_sync_thread(false);
  ASSERT_TRUE(host.wait_until([&] { return host.held_wakeups() == 1; }));
  host.script_folder_choice(chosen);
  send(kChoose);
  host.release_wakeups();
  runs_over();

  EXPECT_FALSE(file_exists(old_folder + "/engine.exe")) << "the run for the old folder stopped";
  EXPECT_EQ(read_file(chosen + "/maps/castle.map"), read_file(realm.source("maps/castle.map")));
  EXPECT_EQ(launcher_config_snapshot().installed_version, "1.4.2");
  // From the new state on, the page follows the new folder's run only: the stopped run's last
  // steps would flash up before it.
  std::vector<Json> shown;
  bool after_choice = false;
  for (const Json& event : host.events()) {
    after_choice = after_choice || event.at("type") == "state";
    if (after_choice && event.at("type") == "telemetry") shown.push_back(event);
  }
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.front().at("phase"), "checking") << shown.front().dump();
  EXPECT_EQ(shown.front().at("current_file"), "") << "a run's first event: " << shown.front().dump();
  EXPECT_EQ(shown.back().at("phase"), "ready");

  // A copy of the client on another disk, one file damaged: repaired in place, and only what
  // differs is downloaded.
  const std::string copy = realm.root() + "/copy";
  fs::copy(chosen, copy, fs::copy_options::recursive);
  write_file(copy + "/maps/field.map", "damaged");
  const unsigned long long served_before = realm.nginx().body_bytes_sent();
  host.script_folder_choice(copy);
  send(kChoose);
  runs_over();
  EXPECT_EQ(launcher_config_snapshot().client_dir, copy);
  EXPECT_EQ(read_file(copy + "/maps/field.map"), read_file(realm.source("maps/field.map")));
  EXPECT_EQ(read_file(copy + "/maps/castle.map"), read_file(realm.source("maps/castle.map")));
  const unsigned long long served = realm.nginx().body_bytes_sent() - served_before;
  EXPECT_LT(served, 300000u) << "more than the damaged file's share was downloaded";
}

}  // namespace
}  // namespace quor::app
