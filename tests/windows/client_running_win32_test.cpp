// The running-game guard on the Windows edition, with a 64-bit stand-in engine.exe running from a
// client folder: found by its image path under every spelling of the folder, and a Windows path is
// never read as the Unix path of a program under Wine.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "patch/client_running.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

namespace quor {
namespace {

namespace fs = std::filesystem;

// A stand-in game that runs for a minute from `client`/engine.exe, ended with the test.
class RunningGame {
 public:
  explicit RunningGame(const std::string& client) {
    test::write_file(client + "/engine.exe",
                     test::read_file(std::string(QUOR_PE_STAND_IN_DIR) + "/runs_a_minute.exe"));
    platform::ChildStart start;
    start.argv = {client + "/engine.exe"};
    start.working_dir = client;
    start.environment = platform::environment_entries();
    started_ = platform::start_child(start, child_) == 0;
  }
  ~RunningGame() {
    if (child_.watch_handle == -1) return;
    const HANDLE process = reinterpret_cast<HANDLE>(child_.watch_handle);
    ::TerminateProcess(process, 1);
    ::WaitForSingleObject(process, 30000);
    platform::release_child(child_);
  }
  RunningGame(const RunningGame&) = delete;
  RunningGame& operator=(const RunningGame&) = delete;
  bool started() const { return started_; }

 private:
  platform::ChildProcess child_;
  bool started_ = false;
};

TEST(Win32ClientRunning, FindsTheGameUnderEverySpellingOfItsFolder) {
  test::TempDir dir;
  const RunningGame game(dir / "Client");
  ASSERT_TRUE(game.started());
  ASSERT_TRUE(platform::create_directory(dir / "Client-old"));
  struct Case {
    std::string folder;
    bool running;
  };
  const Case cases[] = {
      {dir / "Client", true},
      {dir / "CLIENT", true},
      {dir / "client\\", true},
      {dir / "./Client/../Client", true},
      {dir / "Client-old", false},
  };
  for (const Case& c : cases) EXPECT_EQ(patch::is_client_running(c.folder), c.running) << c.folder;
}

// The game runs from Z:<path>\game; C:<path>\game is another folder. Read as a Unix path,
// "Z:\<path>\game\engine.exe" would be "\<path>\game\engine.exe" on the current drive, C:.
TEST(Win32ClientRunning, AWindowsPathIsNeverReadAsAWinePath) {
  const char* fixture = std::getenv("QUOR_HOST_LINK_FIXTURE");
  if (fixture == nullptr || std::string(fixture).rfind("Z:", 0) != 0) {
    GTEST_SKIP() << "needs a folder on drive Z: (under Wine, the host's root)";
  }
  const std::string game_folder = std::string(fixture) + "/game";
  const std::string same_path_on_c = "C:" + game_folder.substr(2);
  const RunningGame game(game_folder);
  ASSERT_TRUE(game.started());
  fs::create_directories(fs::u8path(same_path_on_c));
  wchar_t previous[MAX_PATH];
  ::GetCurrentDirectoryW(MAX_PATH, previous);
  ASSERT_TRUE(::SetCurrentDirectoryW(L"C:\\"));
  const bool on_c = patch::is_client_running(same_path_on_c);
  const bool on_z = patch::is_client_running(game_folder);
  ::SetCurrentDirectoryW(previous);
  std::error_code ignored;
  fs::remove_all(fs::u8path("C:" + std::string(fixture).substr(2)), ignored);
  EXPECT_FALSE(on_c);
  EXPECT_TRUE(on_z);
}

}  // namespace
}  // namespace quor
