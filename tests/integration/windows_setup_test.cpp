// OSMARIND-Setup.exe, the Windows player's one download, run under Wine the way a silent install
// is run: it puts the launcher, its WebView2 loader, a Start-menu entry and an Apps & features
// entry in place; the installed launcher works against a served realm; and its uninstaller takes
// away what the setup brought and the launcher's own data, keeping the game (a silent uninstall
// answers "keep" to that question, a player answers it with a key press) and never reaching
// through a link. Then what a player's machine may hold in the way: links where the uninstaller
// goes, an earlier install's uninstaller, a game inside the data folder, and silent installs into
// folders the setup refuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/client_fixture.h"
#include "support/process_runner.h"
#include "support/temp_dir.h"
#include "support/windows_launcher.h"
#include "support/xvfb_display.h"

namespace quor::test {
namespace {

namespace fs = std::filesystem;

const std::string kUninstallKey =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\OSMARIND Launcher";
const std::string kUninstaller = "Uninstall OSMARIND Launcher.exe";

std::string windows_build() { return fs::path(QUOR_WINDOWS_LAUNCHER_BINARY).parent_path(); }
std::string setup_program() { return windows_build() + "/OSMARIND-Setup.exe"; }

// A prefix and a home of these tests' own: the setup writes shortcuts into the user's shell
// folders, which Wine links into the home folder it was set up with.
class WindowsSetupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new TempDir("quor-win-setup-home");
    run_process("/usr/bin/wineserver", {"-k"}, environment());
    fs::remove_all(prefix());
    run_process(kWine64, {"wineboot", "--init"}, environment(), "", 300000);
  }
  static void TearDownTestSuite() {
    run_process("/usr/bin/wineserver", {"-k"}, environment());
    delete home_;
    home_ = nullptr;
  }

  static std::string prefix() { return std::string(QUOR_WINDOWS_WINE_PREFIX) + "-setup"; }
  static std::vector<std::pair<std::string, std::string>> environment() {
    // winemenubuilder would copy the shortcuts into the Linux desktop's menus.
    return {{"WINEPREFIX", prefix()},
            {"WINEDEBUG", "-all"},
            {"WINEDLLOVERRIDES", "mscoree,mshtml=;winemenubuilder.exe=d"},
            {"HOME", home_->path()}};
  }
  static std::string user_folder() { return prefix() + "/drive_c/users/" + wine_user_name(); }
  static std::string local_app_data() { return user_folder() + "/AppData/Local"; }
  static std::string start_menu_entry() {
    return user_folder() +
           "/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/OSMARIND Launcher.lnk";
  }
  static std::string windows_local_app_data() {
    return "C:\\users\\" + wine_user_name() + "\\AppData\\Local";
  }

  // Runs a Windows program in this prefix and waits until every program of the prefix has ended:
  // an uninstaller copies itself away and goes on in the copy after the first one returned.
  ProcessOutput run_to_the_end(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> full{program};
    full.insert(full.end(), args.begin(), args.end());
    ProcessOutput output = run_process(kWine64, full, environment(), "", 300000);
    run_process("/usr/bin/wineserver", {"-w"}, environment(), "", 300000);
    return output;
  }

  // The command lines of the programs still running in this prefix, Wine's own (its server and
  // what it runs from C:\windows) left out. Programs of other prefixes (other tests on the
  // machine) never count.
  static std::vector<std::string> programs_still_running() {
    std::vector<std::string> running;
    const std::string mark = "WINEPREFIX=" + prefix();
    std::error_code error;
    for (fs::directory_iterator entry("/proc", error), end; !error && entry != end;
         entry.increment(error)) {
      const std::string pid = entry->path().filename();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream environment(entry->path() / "environ", std::ios::binary);
      std::string variable;
      while (std::getline(environment, variable, '\0')) {
        if (variable != mark) continue;
        std::ifstream command(entry->path() / "cmdline", std::ios::binary);
        std::string line((std::istreambuf_iterator<char>(command)), {});
        std::replace(line.begin(), line.end(), '\0', ' ');
        const bool wines_own = line.rfind("/usr/lib/wine/", 0) == 0 ||
                               line.rfind("C:\\windows\\", 0) == 0;
        if (!wines_own) running.push_back(pid + ": " + line);
        break;
      }
    }
    return running;
  }

  bool uninstall_entry_exists() {
    return run_process(kWine64, {"reg", "query", kUninstallKey}, environment()).exit_code == 0;
  }

  // Runs the uninstaller in `folder` on `display` as a player does: confirms, answers the
  // question about the game with `answer` if it comes, and closes the uninstaller once its work is
  // done. True when the question came.
  bool uninstall_on(const XvfbDisplay& display, const std::string& folder,
                    const std::string& answer) {
    auto on_display = environment();
    on_display.emplace_back("DISPLAY", display.name());
    // Wine's server keeps the display it was started with.
    run_process("/usr/bin/wineserver", {"-k"}, environment());
    const std::vector<std::pair<std::string, std::string>> x{{"DISPLAY", display.name()}};
    const auto key = [&](const std::string& name) {
      run_process("/usr/bin/xdotool", {"key", name}, x);
    };
    const auto showing = [&](const std::string& pattern) {
      return !run_process("/usr/bin/xdotool", {"search", "--name", pattern}, x).out.empty();
    };
    std::atomic<bool> ended{false};
    // Waits up to a minute.
    const auto wait_for = [&](const std::function<bool()>& done) {
      for (int tries = 0; tries < 600 && !done() && !ended; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      return done();
    };
    std::thread uninstall([&] {
      run_process(kWine64, {folder + "/" + kUninstaller}, on_display, "", 300000);
      run_process("/usr/bin/wineserver", {"-w"}, environment(), "", 300000);
      ended = true;
    });
    // The uninstaller's window and its question share a caption; only the window's ends in a blank.
    const std::string window = "^OSMARIND Launcher Uninstall $";
    const std::string question = "^OSMARIND Launcher Uninstall$";
    // The confirmation page's default button is "Uninstall"; a key pressed before the window can
    // take it is lost, so it is pressed again until the work has begun (the launcher is the first
    // file to go). No key is pressed after that but the answer and "Close" (Alt+C, which the
    // question's box ignores), so nothing but `answer` can answer the question.
    const std::string launcher = folder + "/Quor_Launcher.exe";
    if (wait_for([&] { return showing(window); })) {
      for (int tries = 0; tries < 3 && fs::exists(launcher) && !ended; ++tries) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        key("Return");
        wait_for([&] { return !fs::exists(launcher); });
      }
    }
    bool asked = false;
    // "Close" is disabled until the work is done: pressed until the uninstaller has ended.
    for (int tries = 0; tries < 120 && !ended; ++tries) {
      if (showing(question)) {
        asked = true;
        key(answer);
      } else {
        key("alt+c");
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (!ended) run_process("/usr/bin/wineserver", {"-k"}, environment());
    uninstall.join();
    return asked;
  }

  static TempDir* home_;
  TempDir work_{"quor-win-setup"};
};

TempDir* WindowsSetupTest::home_ = nullptr;

TEST_F(WindowsSetupTest, ASilentInstallWorksAndItsUninstallKeepsOnlyTheGame) {
  const std::vector<FixtureFile> files = {{"data/a.pak", 200000, 7}, {"readme.txt", 100, 8}};
  DevKeyRealm realm(files);
  const std::string installed = local_app_data() + "/OSMARIND";
  fs::remove_all(installed);

  ProcessOutput setup = run_to_the_end(setup_program(), {"/S"});
  ASSERT_EQ(setup.exit_code, 0) << setup.err;
  EXPECT_EQ(read_file(installed + "/Quor_Launcher.exe"), read_file(QUOR_WINDOWS_LAUNCHER_BINARY));
  EXPECT_EQ(read_file(installed + "/WebView2Loader.dll"),
            read_file(windows_build() + "/WebView2Loader.dll"));
  EXPECT_TRUE(fs::exists(installed + "/WebView2Loader-LICENSE.txt"));
  EXPECT_TRUE(fs::exists(installed + "/" + kUninstaller));
  EXPECT_TRUE(fs::exists(start_menu_entry()));
  const ProcessOutput entry = run_process(kWine64, {"reg", "query", kUninstallKey}, environment());
  EXPECT_NE(entry.out.find("\"" + windows_local_app_data() + "\\OSMARIND\\" + kUninstaller + "\""),
            std::string::npos)
      << entry.out;

  // The installed launcher, started as the Start-menu entry starts it, does its job.
  const std::string self_test = work_ / "self-test";
  const ProcessOutput verified =
      run_to_the_end(installed + "/Quor_Launcher.exe",
                     {"--verify-self-test", realm.base_url(), windows_path(self_test)});
  EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;

  // The game it downloaded beside itself, its data folder, and a link planted in the data folder
  // that leads to the player's own files.
  fs::create_directories(installed + "/data");
  std::ofstream(installed + "/engine.exe") << "game";
  std::ofstream(installed + "/data/a.pak") << "pack";
  std::ofstream(installed + "/.quor_lock");
  const std::string data = local_app_data() + "/Quor";
  fs::create_directories(data + "/WebView2/Default");
  std::ofstream(data + "/launcher_config.json") << "{}";
  std::ofstream(data + "/WebView2/Default/Cookies") << "c";
  const std::string player = work_ / "player";
  fs::create_directories(player + "/saves");
  std::ofstream(player + "/saves/slot1") << "keep";
  std::ofstream(player + "/notes.txt") << "keep";
  fs::create_directory_symlink(player + "/saves", data + "/linked-folder");
  fs::create_symlink(player + "/notes.txt", data + "/linked-file");

  // Installed again over the game (a new setup's update, say): the folder stays the setup's own.
  ASSERT_EQ(run_to_the_end(setup_program(), {"/S"}).exit_code, 0);
  const ProcessOutput again = run_process(kWine64, {"reg", "query", kUninstallKey}, environment());
  EXPECT_NE(again.out.find("OwnsInstallFolder    REG_DWORD    0x1"), std::string::npos)
      << again.out;
  EXPECT_EQ(read_file(installed + "/engine.exe"), "game");

  ProcessOutput uninstall = run_to_the_end(installed + "/" + kUninstaller, {"/S"});
  EXPECT_EQ(uninstall.exit_code, 0) << uninstall.err;
  for (const char* gone : {"Quor_Launcher.exe", "WebView2Loader.dll", "WebView2Loader-LICENSE.txt",
                           "Uninstall OSMARIND Launcher.exe", ".quor_lock"}) {
    EXPECT_FALSE(fs::exists(installed + "/" + gone)) << gone;
  }
  EXPECT_FALSE(fs::exists(start_menu_entry()));
  EXPECT_FALSE(uninstall_entry_exists());
  EXPECT_FALSE(fs::exists(data + "/launcher_config.json"));
  EXPECT_FALSE(fs::exists(data + "/WebView2"));
  EXPECT_EQ(read_file(installed + "/engine.exe"), "game") << "a silent uninstall keeps the game";
  EXPECT_EQ(read_file(installed + "/data/a.pak"), "pack");
  EXPECT_EQ(read_file(player + "/saves/slot1"), "keep") << "nothing is removed through a link";
  EXPECT_EQ(read_file(player + "/notes.txt"), "keep") << "nothing is removed through a link";
  EXPECT_EQ(programs_still_running(), std::vector<std::string>{});
}

// A folder the player chose that held other things before: the uninstaller takes its own files
// away and leaves the folder with the player's things, without offering to delete it.
TEST_F(WindowsSetupTest, AFolderThatHeldThePlayersFilesKeepsThem) {
  const std::string chosen = work_ / "Games";
  fs::create_directories(chosen);
  std::ofstream(chosen + "/other_game.exe") << "other";

  ProcessOutput setup = run_to_the_end(setup_program(), {"/S", "/D=" + windows_path(chosen)});
  ASSERT_EQ(setup.exit_code, 0) << setup.err;
  ASSERT_TRUE(fs::exists(chosen + "/Quor_Launcher.exe"));

  ProcessOutput uninstall = run_to_the_end(chosen + "/" + kUninstaller, {"/S"});
  EXPECT_EQ(uninstall.exit_code, 0) << uninstall.err;
  EXPECT_FALSE(fs::exists(chosen + "/Quor_Launcher.exe"));
  EXPECT_FALSE(fs::exists(chosen + "/" + kUninstaller));
  EXPECT_EQ(read_file(chosen + "/other_game.exe"), "other");
  EXPECT_FALSE(uninstall_entry_exists());
}

// The uninstaller as a player uses it, on a display: the question about the game is answered
// with a key press, and only "Yes" deletes the game.
TEST_F(WindowsSetupTest, TheGameGoesOnlyWhenThePlayerSaysSo) {
  XvfbDisplay display;
  struct Case {
    const char* answer;
    bool game_kept;
  };
  for (const Case& c : {Case{"n", true}, Case{"y", false}}) {
    SCOPED_TRACE(c.answer);
    const std::string installed = local_app_data() + "/OSMARIND";
    fs::remove_all(installed);
    ASSERT_EQ(run_to_the_end(setup_program(), {"/S"}).exit_code, 0);
    fs::create_directories(installed + "/data");
    std::ofstream(installed + "/engine.exe") << "game";
    std::ofstream(installed + "/data/a.pak") << "pack";

    const bool asked = uninstall_on(display, installed, c.answer);

    EXPECT_TRUE(asked) << "the uninstaller asks before it deletes the game";
    EXPECT_FALSE(fs::exists(installed + "/Quor_Launcher.exe"));
    EXPECT_FALSE(fs::exists(installed + "/" + kUninstaller));
    EXPECT_EQ(fs::exists(installed + "/engine.exe"), c.game_kept);
    EXPECT_EQ(fs::exists(installed + "/data/a.pak"), c.game_kept);
    EXPECT_EQ(fs::exists(installed), c.game_kept) << "a folder the setup made goes with the game";
  }
}

// Installed first into a folder of the player's, then into a new folder: the Apps & features
// entry now describes the new one, and the first folder's own uninstaller, which a player may
// still start, neither offers to delete the player's folder nor takes away what the new install
// needs (its entry, its shortcut, the launcher's data).
TEST_F(WindowsSetupTest, AnEarlierInstallsUninstallerNeverOffersThePlayersFolder) {
  XvfbDisplay display;
  const std::string players = work_ / "Games";
  fs::create_directories(players + "/saves");
  std::ofstream(players + "/saves/slot1") << "keep";
  std::ofstream(players + "/other_game.exe") << "keep";
  ASSERT_EQ(run_to_the_end(setup_program(), {"/S", "/D=" + windows_path(players)}).exit_code, 0);
  const std::string later = work_ / "OSMARIND";
  ASSERT_EQ(run_to_the_end(setup_program(), {"/S", "/D=" + windows_path(later)}).exit_code, 0);
  const std::string config = local_app_data() + "/Quor/launcher_config.json";
  fs::create_directories(fs::path(config).parent_path());
  std::ofstream(config) << "{}";

  // "Yes", should the question come.
  const bool asked = uninstall_on(display, players, "y");

  EXPECT_FALSE(asked) << "the first folder was never the setup's to delete";
  EXPECT_EQ(read_file(players + "/saves/slot1"), "keep");
  EXPECT_EQ(read_file(players + "/other_game.exe"), "keep");
  EXPECT_FALSE(fs::exists(players + "/Quor_Launcher.exe"));
  EXPECT_FALSE(fs::exists(players + "/" + kUninstaller));
  EXPECT_TRUE(fs::exists(later + "/Quor_Launcher.exe"));
  EXPECT_TRUE(fs::exists(start_menu_entry())) << "the shortcut starts the later install";
  EXPECT_TRUE(fs::exists(config)) << "the later install's launcher keeps its settings";
  const ProcessOutput entry = run_process(kWine64, {"reg", "query", kUninstallKey}, environment());
  EXPECT_NE(entry.out.find(windows_path(later) + "\\" + kUninstaller), std::string::npos)
      << entry.out;
}

// Things a player (or a program of theirs) put in the uninstaller's way, each leading to files
// of the player's: the silent uninstall removes the launcher's own names, links included, and
// every file of the player's is as it was.
TEST_F(WindowsSetupTest, TheUninstallNeverReachesThePlayersFiles) {
  struct Places {
    std::string installed;  // where the setup put the launcher
    std::string data;       // the launcher's data folder
    std::string player;     // a folder of the player's
  };
  struct Case {
    const char* name;
    std::function<std::string(const Places&)> plant;  // gives the uninstaller to run
  };
  const auto link_to_players = [](const Places& at, const std::string& name) {
    fs::remove(at.installed + "/" + name);
    fs::create_symlink(at.player + "/notes.txt", at.installed + "/" + name);
  };
  const std::vector<Case> cases = {
      {"the data folder is a link to a folder of the player's",
       [](const Places& at) {
         fs::remove_all(at.data);
         fs::create_directory_symlink(at.player, at.data);
         return at.installed + "/" + kUninstaller;
       }},
      {"the folder lock is a link to a file of the player's",
       [&](const Places& at) {
         link_to_players(at, ".quor_lock");
         return at.installed + "/" + kUninstaller;
       }},
      {"the launcher, the loader and its licence are links to files of the player's",
       [&](const Places& at) {
         for (const char* name :
              {"Quor_Launcher.exe", "WebView2Loader.dll", "WebView2Loader-LICENSE.txt"}) {
           link_to_players(at, name);
         }
         return at.installed + "/" + kUninstaller;
       }},
      {"the uninstaller is a link to the player's copy of it",
       [](const Places& at) {
         fs::rename(at.installed + "/" + kUninstaller, at.player + "/uninstaller.exe");
         fs::create_symlink(at.player + "/uninstaller.exe", at.installed + "/" + kUninstaller);
         return at.installed + "/" + kUninstaller;
       }},
      {"the Start-menu entry is a link to a file of the player's",
       [](const Places& at) {
         fs::remove(start_menu_entry());
         fs::create_symlink(at.player + "/notes.txt", start_menu_entry());
         return at.installed + "/" + kUninstaller;
       }},
      {"an older setup's install inside the data folder, with the player's screenshots",
       [](const Places& at) {
         // What an older setup made of /D=%LOCALAPPDATA%\Quor\Game.
         const std::string game = at.data + "/Game";
         fs::create_directories(game + "/screenshots");
         for (const char* name : {"Quor_Launcher.exe", "WebView2Loader.dll",
                                  "WebView2Loader-LICENSE.txt", kUninstaller.c_str()}) {
           fs::rename(at.installed + "/" + name, game + "/" + name);
         }
         std::ofstream(game + "/engine.exe") << "the player's: engine.exe";
         std::ofstream(game + "/screenshots/shot1.png") << "the player's: shot1.png";
         return game + "/" + kUninstaller;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Places at{local_app_data() + "/OSMARIND", local_app_data() + "/Quor", work_ / "player"};
    fs::remove_all(at.installed);
    if (fs::is_symlink(at.data)) fs::remove(at.data);  // left by an earlier case
    fs::remove_all(at.data);
    fs::remove_all(at.player);
    fs::remove(start_menu_entry());
    ASSERT_EQ(run_to_the_end(setup_program(), {"/S"}).exit_code, 0);
    fs::create_directories(at.data + "/WebView2/Default");
    std::ofstream(at.data + "/launcher_config.json") << "{}";
    fs::create_directories(at.player + "/saves");
    std::ofstream(at.player + "/notes.txt") << "the player's: notes.txt";
    std::ofstream(at.player + "/saves/slot1") << "the player's: slot1";
    const std::string uninstaller = c.plant(at);
    if (uninstaller != at.installed + "/" + kUninstaller) {
      // The entry an older setup wrote for the folder it installed into.
      const std::string folder = windows_local_app_data() + "\\Quor\\Game";
      run_process(kWine64, {"reg", "add", kUninstallKey, "/v", "InstallLocation", "/d", folder,
                            "/f"}, environment());
    }
    // Every file of the player's, and what it holds.
    std::vector<std::pair<std::string, std::string>> players;
    for (const auto& entry : fs::recursive_directory_iterator(work_.path())) {
      if (entry.is_regular_file() && !entry.is_symlink()) {
        players.emplace_back(entry.path(), read_file(entry.path()));
      }
    }
    if (fs::exists(at.data + "/Game")) {
      for (const char* name : {"/Game/engine.exe", "/Game/screenshots/shot1.png"}) {
        players.emplace_back(at.data + name, read_file(at.data + name));
      }
    }

    const ProcessOutput uninstall = run_to_the_end(uninstaller, {"/S"});

    EXPECT_EQ(uninstall.exit_code, 0) << uninstall.err;
    for (const auto& [path, bytes] : players) {
      EXPECT_TRUE(fs::is_regular_file(path) && read_file(path) == bytes)
          << path << " is the player's and stays as it was";
    }
    // The launcher's own names are gone, links included.
    const std::string folder = fs::path(uninstaller).parent_path();
    for (const char* name : {"Quor_Launcher.exe", "WebView2Loader.dll",
                             "WebView2Loader-LICENSE.txt", ".quor_lock", kUninstaller.c_str()}) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(folder + "/" + name))) << name;
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(start_menu_entry())));
    EXPECT_FALSE(uninstall_entry_exists());
    if (!fs::is_symlink(at.data)) {
      EXPECT_FALSE(fs::exists(at.data + "/launcher_config.json")) << "the launcher's data goes";
    }
  }
}

// A silent install has no folder page to refuse a folder on: the setup refuses it itself, exits
// with a code of its own and installs nothing anywhere (not in its default folder either).
TEST_F(WindowsSetupTest, ASilentInstallIntoARefusedFolderInstallsNothing) {
  const std::string windows = prefix() + "/drive_c/windows";
  const std::string to_windows = work_ / "to-windows";
  fs::create_directory_symlink(windows, to_windows);
  struct Case {
    const char* name;
    std::string folder;  // as /D= gives it
    std::string seen_from_linux;
  };
  const std::vector<Case> cases = {
      {"the Windows folder", "C:\\windows", windows},
      {"a folder inside it", "C:\\windows\\OSMARIND", windows + "/OSMARIND"},
      {"a folder inside it named in other letters", "c:\\WINDOWS\\system32\\..\\OSMARIND",
       windows + "/OSMARIND"},
      {"a folder inside it reached through a link", windows_path(to_windows) + "\\OSMARIND",
       windows + "/OSMARIND"},
      {"a drive's root", "C:\\", prefix() + "/drive_c"},
      {"a drive that does not exist", "Q:\\", ""},
      {"a folder on a drive that does not exist", "Q:\\OSMARIND", ""},
      {"a folder inside the launcher's data folder", windows_local_app_data() + "\\Quor\\Game",
       local_app_data() + "/Quor/Game"},
      {"the launcher's data folder", windows_local_app_data() + "\\Quor", local_app_data() + "/Quor"},
      {"a folder that holds the launcher's data folder", windows_local_app_data(),
       local_app_data()},
  };
  const std::string default_folder = local_app_data() + "/OSMARIND";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(default_folder);
    fs::remove_all(local_app_data() + "/Quor");
    const ProcessOutput setup = run_to_the_end(setup_program(), {"/S", "/D=" + c.folder});
    EXPECT_EQ(setup.exit_code, 2) << setup.err;
    EXPECT_NE(setup.err.find("nothing was installed"), std::string::npos) << setup.err;
    EXPECT_FALSE(fs::exists(default_folder));
    if (!c.seen_from_linux.empty()) {
      EXPECT_FALSE(fs::exists(c.seen_from_linux + "/Quor_Launcher.exe"));
      EXPECT_FALSE(fs::exists(c.seen_from_linux + "/" + kUninstaller));
    }
    EXPECT_FALSE(uninstall_entry_exists());
    EXPECT_FALSE(fs::exists(start_menu_entry()));
  }
  // Names that only begin like a refused folder's are folders like any other.
  for (const std::string& folder : {std::string("C:\\windows-games"),
                                    windows_local_app_data() + "\\Quor-Game"}) {
    SCOPED_TRACE(folder);
    const ProcessOutput setup = run_to_the_end(setup_program(), {"/S", "/D=" + folder});
    EXPECT_EQ(setup.exit_code, 0) << setup.err;
    EXPECT_TRUE(uninstall_entry_exists());
    run_process(kWine64, {"reg", "delete", kUninstallKey, "/f"}, environment());
  }
  EXPECT_TRUE(fs::exists(prefix() + "/drive_c/windows-games/Quor_Launcher.exe"));
  EXPECT_TRUE(fs::exists(local_app_data() + "/Quor-Game/Quor_Launcher.exe"));
}

}  // namespace
}  // namespace quor::test
