// OSMARIND-Setup.exe, the Windows player's one download, run under Wine the way a silent install
// is run: it puts the launcher, its WebView2 loader, a Start-menu entry and an Apps & features
// entry in place; the installed launcher works against a served realm; and its uninstaller takes
// away what the setup brought and the launcher's own data, keeping the game (a silent uninstall
// answers "keep" to that question, a player answers it with a key press) and never reaching
// through a link.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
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

  bool uninstall_entry_exists() {
    return run_process(kWine64, {"reg", "query", kUninstallKey}, environment()).exit_code == 0;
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
  EXPECT_EQ(run_process("/usr/bin/pgrep", {"-f", "OSMARIND"}).out, "");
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
  auto on_display = environment();
  on_display.emplace_back("DISPLAY", display.name());
  // Wine's server keeps the display it was started with.
  run_process("/usr/bin/wineserver", {"-k"}, environment());
  const auto key = [&](const std::string& name) {
    run_process("/usr/bin/xdotool", {"key", name}, {{"DISPLAY", display.name()}});
  };
  // Waits up to a minute for a window whose name matches `pattern`.
  const auto shows = [&](const std::string& pattern) {
    for (int tries = 0; tries < 600; ++tries) {
      const ProcessOutput found = run_process("/usr/bin/xdotool", {"search", "--name", pattern},
                                              {{"DISPLAY", display.name()}});
      if (!found.out.empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };
  // The uninstaller's window and its question share a caption; only the window's ends in a blank.
  const std::string window = "^OSMARIND Launcher Uninstall $";
  const std::string question = "^OSMARIND Launcher Uninstall$";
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

    std::atomic<bool> ended{false};
    std::thread uninstall([&] {
      run_process(kWine64, {installed + "/" + kUninstaller}, on_display, "", 300000);
      run_process("/usr/bin/wineserver", {"-w"}, environment(), "", 300000);
      ended = true;
    });
    // The confirmation page's default button is "Uninstall"; a key pressed before the window can
    // take it is lost, so the window is given a moment once it shows.
    // A press lost before the window could take it is pressed again; the question is not up
    // then, so the press cannot answer it.
    bool asked = false;
    if (shows(window)) {
      for (int tries = 0; tries < 3 && !asked; ++tries) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        key("Return");
        asked = shows(question);
      }
    }
    if (asked) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      key(c.answer);
    }
    // "Close" once the work is done; a key pressed while the button is still disabled does
    // nothing, so it is pressed until the uninstaller has ended.
    for (int tries = 0; tries < 60 && !ended; ++tries) {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      if (!ended) key("Return");
    }
    if (!ended) run_process("/usr/bin/wineserver", {"-k"}, environment());
    uninstall.join();

    EXPECT_TRUE(asked) << "the uninstaller asks before it deletes the game";
    EXPECT_FALSE(fs::exists(installed + "/Quor_Launcher.exe"));
    EXPECT_FALSE(fs::exists(installed + "/" + kUninstaller));
    EXPECT_EQ(fs::exists(installed + "/engine.exe"), c.game_kept);
    EXPECT_EQ(fs::exists(installed + "/data/a.pak"), c.game_kept);
    EXPECT_EQ(fs::exists(installed), c.game_kept) << "a folder the setup made goes with the game";
  }
}

}  // namespace
}  // namespace quor::test
