// Another folder for an installed game, and the game's uninstall, as the page asks for them: the
// question first, then the move (the preferences name the new folder only once the game is all
// there), refusals while the game or a run goes, a folder that already holds the game checked and
// taken as it is, and an uninstall after which the next start asks before it installs again.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/launcher_config.h"
#include "patch/game_files/installed_game.h"
#include "support/realm_fixture.h"
#include "support/recording_page_host.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace fs = std::filesystem;
using quor::test::file_exists;
using quor::test::folder_contents;
using quor::test::install_test_game;
using quor::test::InstalledPageHost;
using quor::test::read_file;
using quor::test::RecordingPageHost;
using quor::test::TempDir;
using quor::test::write_file;

namespace quor::app {
namespace {

// Drives the launcher's choose-folder, move and uninstall actions through the JSON messages a page
// sends, then judges them by the events the page gets back, the launcher config and the files on
// disk. A test scripts the folder chooser's answer, calls send() to run the handlers on the test
// thread, then settle() when the action goes on in the background. A move or an uninstall takes
// two messages: one that brings up the question, and an answer that repeats the folders named in
// it. All of this works on the process-wide app_state(), so tests set it up under config_mutex and
// reset it at the end.
constexpr const char* kChoose = R"({"action":"chooseClientFolder"})";
// Lets the fixture's tests do without a server, since a run that did start would fail at its first
// fetch. The adoption test switches to this address on purpose, to make a check fail.
const std::string kDeadService = "http://127.0.0.1:1/patch";

// Gives a test an installed game in a temporary folder, a launcher config that names it as version
// 1.0.0, and a recording page host. The config is set in memory only, so a config file on disk
// means that the launcher itself saved one.
class GameMoveActionTest : public ::testing::Test {
 protected:
  GameMoveActionTest() {
    // Points the data folder and the home into the temporary folder, so that config_file() finds
    // what the launcher saves and the real user's files are left alone.
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    setenv("HOME", (root_ / "home").c_str(), 1);
    install_test_game(game_);
    // Taken right after the install and before any action, as the reference for "nothing changed"
    // and for "everything arrived".
    installed_ = folder_contents(game_);
    AppState& state = app_state();
    const std::lock_guard<std::mutex> lock(state.config_mutex);
    state.launcher_config.client_dir = game_;
    state.launcher_config.patch_base_url = kDeadService;
    state.launcher_config.installed_version = "1.0.0";
  }
  // The destructor's body runs before the members are destroyed, so the page host and the
  // temporary folder still exist while the shared state is reset.
  ~GameMoveActionTest() override { reset_app_state(); }

  // Repeats until a pass runs nothing, because a handler may queue further work for the UI thread.
  // It does not wait for a background step, so a refusal can be checked straight after it, while a
  // step that was started needs settle().
  void send(const std::string& message) {
    host_.post_page_message(message);
    while (host_.run_pending() > 0) {
    }
  }
  // The background step an action started, to its end.
  void settle() {
    // Works only if the action raised sync_running before send() returned; were it raised later,
    // the wait would end at once. The pumping matters too, as the test thread plays the UI thread.
    ASSERT_TRUE(host_.pump_until([] { return !app_state().sync_running.load(); }));
    // The flag can drop shortly before the thread has ended. Joining first means that whatever the
    // thread posted last is already queued for the run_pending() below.
    if (app_state().sync_thread.joinable()) app_state().sync_thread.join();
    host_.run_pending();
  }
  // Gives an empty string when there was no toast, so that a comparison fails with a readable
  // message where back() on an empty vector would be undefined.
  std::string last_toast() const {
    const std::vector<Json> toasts = host_.events_of_type("toast");
    return toasts.empty() ? std::string() : toasts.back().at("text").get<std::string>();
  }
  std::string config_file() const { return root_ / "data/Quor/launcher_config.json"; }

  // Members are initialised in the order they are declared: game_ is built from root_, so root_
  // has to come first.
  TempDir root_;
  const std::string game_ = root_ / "Games/OSMARIND";
  std::map<std::string, std::string> installed_;
  patch::testing::ScopedServiceSettings settings_{test::test_service_settings()};
  RecordingPageHost host_;
  // Refers to host_ and is declared after it, so it is destroyed before the host it points at.
  InstalledPageHost installed_host_{host_};
};

TEST_F(GameMoveActionTest, AnotherFolderForTheGameAsksFirstThenMovesItThere) {
  // An empty folder is taken as the target itself, with no subfolder added; the space in its name
  // goes through the messages and the move as well.
  const std::string chosen = root_ / "Second Disk/OSMARIND";
  fs::create_directories(chosen);
  host_.script_folder_choice(chosen);
  send(kChoose);
  settle();
  const std::vector<Json> questions = host_.events_of_type("moveQuestion");
  ASSERT_EQ(questions.size(), 1u) << Json(host_.events()).dump();
  const Json& question = questions[0];
  EXPECT_EQ(question.at("from"), game_);
  EXPECT_EQ(question.at("to"), chosen);
  EXPECT_EQ(question.at("same_disk"), true);
  // Both folders lie under root_, so they share a file system. The move can then rename, needs 0
  // bytes, and fits however full the disk is.
  EXPECT_EQ(question.at("space_needed"), 0u) << "renames take no space";
  EXPECT_EQ(question.at("fits"), true);
  EXPECT_EQ(question.at("player_files"), 3u);
  EXPECT_EQ(question.at("error"), "");
  EXPECT_EQ(launcher_config_snapshot().client_dir, game_) << "nothing changes before the player says Move";
  EXPECT_EQ(folder_contents(game_), installed_);
  EXPECT_FALSE(file_exists(config_file()));

  // An answer about other folders is no answer.
  send(Json({{"action", "moveGame"}, {"from", game_}, {"to", root_ / "elsewhere"}}).dump());
  // An accepted answer would have raised sync_running by the time send() returned. The question
  // stays open after the mismatch, which is why the correct answer that follows still works.
  EXPECT_FALSE(app_state().sync_running.load());
  send(Json({{"action", "moveGame"}, {"from", game_}, {"to", chosen}}).dump());
  settle();
  const std::vector<Json> moves = host_.events_of_type("gameMove");
  // Needs two events so that the first and the last are different ones: the start of the move and
  // its end.
  ASSERT_GE(moves.size(), 2u);
  EXPECT_EQ(moves.front().at("phase"), "moving");
  EXPECT_EQ(moves.back().at("phase"), "moved") << moves.back().dump();
  EXPECT_EQ(moves.back().at("files_done"), 10u);
  EXPECT_EQ(last_toast(), "The game was moved to " + chosen + ".");
  EXPECT_EQ(host_.events_of_type("state").back().at("prefs").at("client_dir"), chosen);
  const LauncherConfig config = launcher_config_snapshot();
  EXPECT_EQ(config.client_dir, chosen);
  // Choosing a folder without moving a game clears this version; a move has to carry it over, or
  // the launcher would take the game for not installed.
  EXPECT_EQ(config.installed_version, "1.0.0") << "the same game, moved";
  const Json saved = Json::parse(read_file(config_file()));
  EXPECT_EQ(saved.at("client_dir"), chosen);
  // Compares the whole folder, so the player's own files must have come along with the game's.
  EXPECT_EQ(folder_contents(chosen), installed_);
  EXPECT_FALSE(fs::exists(game_));
  EXPECT_TRUE(host_.events_of_type("telemetry").empty()) << "no run, nothing downloaded";
}

TEST_F(GameMoveActionTest, NoQuestionWhileTheGameOrARunGoes) {
  const std::string chosen = root_ / "chosen";
  fs::create_directories(chosen);
  struct Case {
    const char* name;
    // A pointer, because the test has to switch the live flag in app_state(), and an atomic cannot
    // be copied.
    std::atomic<bool>* flag;
    std::string toast;
  };
  const Case cases[] = {
      {"the game runs", &app_state().game_running,
       "Close the game before moving it to another folder."},
      {"a run goes", &app_state().sync_running,
       "The game can be moved once the launcher has finished checking and updating it."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *c.flag = true;
    // The flag was raised by hand with no thread behind it. The refusal comes within send(), so
    // settle() is not used here: with sync_running set it would wait for a change that nobody
    // makes.
    host_.script_folder_choice(chosen);
    send(kChoose);
    *c.flag = false;
    EXPECT_EQ(last_toast(), c.toast);
    EXPECT_TRUE(host_.events_of_type("moveQuestion").empty());
    EXPECT_EQ(launcher_config_snapshot().client_dir, game_);
    EXPECT_EQ(folder_contents(game_), installed_);
  }
}

// A folder of the player's that holds other files gets the game in a subfolder, made for the
// question; a No takes it away again.
TEST_F(GameMoveActionTest, ANoLeavesEverythingAsItWas) {
  const std::string documents = root_ / "documents";
  write_file(documents + "/letter.txt", "the player's");
  host_.script_folder_choice(documents);
  send(kChoose);
  settle();
  ASSERT_EQ(host_.events_of_type("moveQuestion").size(), 1u);
  EXPECT_EQ(host_.events_of_type("moveQuestion")[0].at("to"), documents + "/OSMARIND");
  // The subfolder exists before the player has answered, so the cancel below has something to take
  // away.
  EXPECT_TRUE(fs::is_directory(documents + "/OSMARIND"));
  send(R"({"action":"cancelMove"})");
  EXPECT_FALSE(fs::exists(documents + "/OSMARIND"));
  EXPECT_EQ(read_file(documents + "/letter.txt"), "the player's");
  // The same folders as in the question, so only the cancel can be the reason that no move starts.
  send(Json({{"action", "moveGame"}, {"from", game_}, {"to", documents + "/OSMARIND"}}).dump());
  EXPECT_FALSE(app_state().sync_running.load()) << "the question was answered already";
  EXPECT_EQ(folder_contents(game_), installed_);
  EXPECT_EQ(launcher_config_snapshot().client_dir, game_);
}

// A folder inside the game's own is no place to move it to: said at once, and the folder made
// for it goes again.
TEST_F(GameMoveActionTest, AFolderInsideTheGamesOwnIsRefusedAtOnce) {
  host_.script_folder_choice(game_ + "/data");
  send(kChoose);
  EXPECT_EQ(last_toast(), game_ + "/data/OSMARIND is inside the game's folder " + game_ +
                              ": choose a folder elsewhere.");
  EXPECT_FALSE(app_state().sync_running.load());
  EXPECT_EQ(folder_contents(game_), installed_);
  EXPECT_EQ(launcher_config_snapshot().client_dir, game_);
}

// While the game's files are being moved or removed, PLAY and a save into setting.ini wait.
TEST_F(GameMoveActionTest, PlayAndSettingsWaitWhileTheGamesFilesChange) {
  // Set by hand in place of a real move or uninstall, which would hold it only for a short and
  // unpredictable time.
  app_state().game_files_changing = true;
  for (const char* message :
       {R"({"action":"play"})", R"({"action":"saveSettings","data":{"preset":"low"}})"}) {
    send(message);
    EXPECT_EQ(last_toast(), "The game is being moved or uninstalled: wait until that has finished.")
        << message;
  }
  app_state().game_files_changing = false;
  EXPECT_EQ(folder_contents(game_), installed_) << "no setting.ini written";
  EXPECT_FALSE(app_state().game_running.load());
}

// A move that fails leaves the old install the game folder, whole and playable.
TEST_F(GameMoveActionTest, AFailedMoveLeavesTheOldInstallTheGameFolder) {
  const std::string chosen = root_ / "chosen";
  fs::create_directories(chosen);
  host_.script_folder_choice(chosen);
  send(kChoose);
  settle();
  // Something appears in the chosen folder before the player says Move.
  write_file(chosen + "/appeared.txt", "x");
  // The folder was empty when the question was asked, so the move has to look again when it starts
  // and not rely on the earlier answer.
  send(Json({{"action", "moveGame"}, {"from", game_}, {"to", chosen}}).dump());
  settle();
  EXPECT_EQ(host_.events_of_type("gameMove").back().at("phase"), "failed");
  EXPECT_EQ(last_toast(), "The game could not be moved: " + chosen +
                              " is not empty: the game moves only into an empty folder. It stays "
                              "in " +
                              game_ + ", ready to play.");
  EXPECT_EQ(launcher_config_snapshot().client_dir, game_);
  EXPECT_EQ(folder_contents(game_), installed_);
  // A failed move must not clean up the target by deleting what it did not put there.
  EXPECT_EQ(read_file(chosen + "/appeared.txt"), "x");
}

TEST_F(GameMoveActionTest, UninstallAsksWithTheFolderAndTheSizeThenRemovesTheGame) {
  send(R"({"action":"askUninstall"})");
  settle();
  const std::vector<Json> questions = host_.events_of_type("uninstallQuestion");
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0].at("folder"), game_);
  std::uint64_t game_bytes = 0;
  for (const test::TestGameFile& file : test::game_files_of_the_test())
    game_bytes += file.bytes.size();
  // The sum of the listed files is only a lower bound: the size shown to the player has to be
  // larger than it.
  EXPECT_GT(questions[0].at("game_bytes").get<std::uint64_t>(), game_bytes);
  EXPECT_EQ(questions[0].at("player_files"), 3u);
  EXPECT_EQ(folder_contents(game_), installed_) << "asking removes nothing";

  send(Json({{"action", "uninstallGame"}, {"folder", game_}}).dump());
  settle();
  EXPECT_EQ(host_.events_of_type("gameUninstall").back().at("phase"), "removed");
  EXPECT_EQ(last_toast(), "The game was uninstalled from " + game_ + ".");
  // The empty version is what marks the game as gone, while the folder setting stays for a later
  // install.
  EXPECT_EQ(launcher_config_snapshot().installed_version, "");
  EXPECT_EQ(launcher_config_snapshot().client_dir, game_) << "still the folder the game goes into";
  EXPECT_TRUE(file_exists(game_ + "/setting.ini")) << "the player's files stay";
  EXPECT_FALSE(file_exists(game_ + "/engine.exe"));
  EXPECT_FALSE(file_exists(game_ + "/.quor_version"));

  // Nothing installed now: the next start asks before it downloads anything.
  send(R"({"action":"ready"})");
  settle();
  EXPECT_EQ(host_.events_of_type("installOffer").size(), 1u);
  send(R"({"action":"askUninstall"})");
  // Refused within send(), with no background step to wait for, because the folder no longer holds
  // a game.
  EXPECT_EQ(last_toast(), "There is no game to uninstall in " + game_ + ".");
}

// Against a real realm: a folder that already holds the game is checked (the damaged file
// repaired, nothing else downloaded) and only then taken; one that cannot be checked is not.
TEST(GameAdoptionTest, AFolderThatHoldsTheGameIsCheckedAndTakenNotMovedInto) {
  test::Realm realm{test::small_client(), "1.4.2"};
  ASSERT_TRUE(realm.sync().ok);
  const std::string copy = realm.root() + "/copy";
  fs::copy(realm.client_dir(), copy, fs::copy_options::recursive);
  // One damaged file makes the check visible: it must be repaired, while the intact files should
  // not be downloaded again.
  write_file(copy + "/maps/field.map", "damaged");
  RecordingPageHost host;
  InstalledPageHost installed(host);
  {
    AppState& state = app_state();
    const std::lock_guard<std::mutex> lock(state.config_mutex);
    state.launcher_config.client_dir = realm.client_dir();
    state.launcher_config.patch_base_url = realm.base_url();
    state.launcher_config.installed_version = "1.4.2";
  }
  const auto send = [&host](const std::string& message) {
    host.post_page_message(message);
    while (host.run_pending() > 0) {
    }
  };
  const auto settle = [&host] {
    EXPECT_TRUE(host.pump_until([] { return !app_state().sync_running.load(); }));
    if (app_state().sync_thread.joinable()) app_state().sync_thread.join();
    host.run_pending();
  };
  // Copies the string while the lock is still held, since the return value is built before the
  // guard is released.
  const auto client_dir = [] {
    AppState& state = app_state();
    const std::lock_guard<std::mutex> lock(state.config_mutex);
    return state.launcher_config.client_dir;
  };

  // The realm is down: the copy cannot be checked, and the game folder stays.
  {
    AppState& state = app_state();
    const std::lock_guard<std::mutex> lock(state.config_mutex);
    state.launcher_config.patch_base_url = kDeadService;
  }
  host.script_folder_choice(copy);
  send(kChoose);
  settle();
  EXPECT_EQ(client_dir(), realm.client_dir());
  const std::vector<Json> toasts = host.events_of_type("toast");
  // rfind with position 0 looks only at the start, so this tests the beginning of the toast and
  // leaves the reason after it open.
  EXPECT_EQ(toasts.back().at("text").get<std::string>().rfind(
                "The game in " + copy + " could not be taken: ", 0),
            0u)
      << toasts.back().dump();

  {
    AppState& state = app_state();
    const std::lock_guard<std::mutex> lock(state.config_mutex);
    state.launcher_config.patch_base_url = realm.base_url();
  }
  // Read after the failed attempt, so that the difference below counts only what the second choice
  // downloads.
  const unsigned long long served_before = realm.nginx().body_bytes_sent();
  host.script_folder_choice(copy);
  send(kChoose);
  settle();
  EXPECT_TRUE(host.events_of_type("moveQuestion").empty()) << "not moved into";
  EXPECT_EQ(client_dir(), copy);
  EXPECT_EQ(read_file(copy + "/maps/field.map"), read_file(realm.source("maps/field.map")));
  EXPECT_EQ(host.events_of_type("toast").back().at("text"),
            "The game in " + copy + " is the one PLAY starts now. The copy in " +
                realm.client_dir() + " stays where it is.");
  EXPECT_TRUE(file_exists(realm.client("maps/field.map"))) << "the old copy stays";
  EXPECT_LT(realm.nginx().body_bytes_sent() - served_before, 300000u)
      << "more than the damaged file's share was downloaded";
  // A plain TEST has no fixture to do this, and later tests would inherit this realm's folder and
  // address. The only ASSERT in the body comes before the state is changed, so a failed check
  // cannot skip the reset.
  reset_app_state();
}

}  // namespace
}  // namespace quor::app
