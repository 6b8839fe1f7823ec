// The running-game check against real processes: a copy of a long-running program under the
// name the game has, started from inside or outside the client folder, natively or the way Wine
// shows a Windows program (a drive-letter path in its command line).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "patch/client_running.h"
#include "platform/platform.h"
#include "support/background_process.h"
#include "support/temp_dir.h"

namespace quor::test {
namespace {

namespace fs = std::filesystem;

// Wine's view of a Unix path: drive Z: is the root, separators are backslashes.
std::string wine_path(const std::string& unix_path, char separator = '\\') {
  std::string path = "Z:" + unix_path;
  for (char& c : path) {
    if (c == '/') c = separator;
  }
  return path;
}

// Waits (at most 5 s) until the process list shows `pid` as the program it runs rather than as
// the copy of this test that started it, so that a check never sees a process half way to exec.
void wait_until_listed_as_itself(std::uint32_t pid) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  for (int attempt = 0; attempt < 500; ++attempt) {
    for (const platform::ProcessEntry& entry : platform::list_processes()) {
      if (entry.pid == pid && !entry.executable.empty() && entry.executable != self) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

class ClientRunningTest : public ::testing::Test {
 protected:
  TempDir root;
  std::string client = root / "Client";
  std::string linked_client = root / "linked";  // the same folder by another name

  void SetUp() override {
    fs::create_directories(client);
    fs::create_directory_symlink(client, linked_client);
  }

  // A copy of sleep at `path` (inside or outside the client), running.
  std::unique_ptr<BackgroundProcess> run_copy_of_sleep(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing);
    return std::make_unique<BackgroundProcess>(std::vector<std::string>{path, "60"});
  }

  // A shell whose command line carries `program_arg`, as Wine's loader carries the Windows
  // program it runs.
  static std::unique_ptr<BackgroundProcess> run_shell_naming(const std::string& program_arg) {
    return std::make_unique<BackgroundProcess>(std::vector<std::string>{
        "/bin/sh", "-c", "while :; do sleep 1; done", program_arg});
  }
  // A copy of the shell named `program` (outside the client) whose command line carries the
  // Unix path `program_arg`: Wine's loader as our own launch starts it, or any other program.
  std::unique_ptr<BackgroundProcess> run_program_naming(const std::string& program,
                                                        const std::string& program_arg) {
    const std::string path = root / program;
    fs::copy_file("/bin/sh", path, fs::copy_options::overwrite_existing);
    return std::make_unique<BackgroundProcess>(std::vector<std::string>{
        path, "-c", "while :; do sleep 1; done", program_arg});
  }
};

TEST_F(ClientRunningTest, FindsTheGameOnlyWhenItRunsFromInsideTheFolder) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<BackgroundProcess>()> start;
    bool expected;
  };
  const Case cases[] = {
      {"engine.exe in the folder", [&] { return run_copy_of_sleep(client + "/engine.exe"); },
       true},
      {"name in another letter case, in a subfolder",
       [&] { return run_copy_of_sleep(client + "/bin/Engine.EXE"); }, true},
      {"another program in the folder", [&] { return run_copy_of_sleep(client + "/game.exe"); },
       false},
      {"engine.exe beside the folder", [&] { return run_copy_of_sleep(root / "engine.exe"); },
       false},
      // The folder's name is a prefix of this one's: only whole folder names count.
      {"engine.exe in a folder whose name extends the client's",
       [&] { return run_copy_of_sleep(client + "-old/engine.exe"); }, false},
      {"Wine program in the folder",
       [&] { return run_shell_naming(wine_path(client + "/engine.exe")); }, true},
      {"Wine program with forward slashes",
       [&] { return run_shell_naming(wine_path(client + "/data/ENGINE.exe", '/')); }, true},
      {"Wine program elsewhere", [&] { return run_shell_naming(wine_path(root / "engine.exe")); },
       false},
      {"Wine's loader given the Unix path",
       [&] { return run_program_naming("wine64", client + "/engine.exe"); }, true},
      {"Wine's loader given a Unix path elsewhere",
       [&] { return run_program_naming("wine", root / "engine.exe"); }, false},
      {"another program naming the game's Unix path",
       [&] { return run_program_naming("viewer", client + "/engine.exe"); }, false},
      {"no program at all", [] { return std::unique_ptr<BackgroundProcess>(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto process = c.start();
    if (process) wait_until_listed_as_itself(process->pid());
    EXPECT_EQ(patch::is_client_running(client), c.expected);
    EXPECT_EQ(patch::is_client_running(client + "/"), c.expected) << "with a trailing separator";
    EXPECT_EQ(patch::is_client_running(linked_client), c.expected) << "folder through a link";
  }
}

// Two folders whose names differ only in letter case are two folders where the file system says
// so, as Linux's do: a game running from one does not hold up an update of the other.
TEST_F(ClientRunningTest, LetterCaseCountsWhereTheFileSystemSaysSo) {
  const std::string upper_client = root / "GR/client";
  const std::string lower_client = root / "gr/client";
  fs::create_directories(lower_client);
  const auto game = run_copy_of_sleep(upper_client + "/engine.exe");
  EXPECT_TRUE(patch::is_client_running(upper_client));
  EXPECT_FALSE(patch::is_client_running(lower_client));
}

// engine.exe as a link to a program elsewhere: the process's executable is the link's target, but
// the game was started from the client folder, by the path its argv[0] keeps.
TEST_F(ClientRunningTest, AGameStartedThroughALinkIsFoundByThePathItWasStartedAs) {
  fs::create_directories(root / "outside");
  fs::copy_file("/bin/sleep", root / "outside/sleeper");
  fs::create_symlink(root / "outside/sleeper", client + "/engine.exe");
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string working_dir;
  };
  const Case cases[] = {
      {"by its full path", {client + "/engine.exe", "60"}, ""},
      {"from inside the folder", {"./engine.exe", "60"}, client},
      {"from beside the folder", {"Client/engine.exe", "60"}, root.path()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BackgroundProcess game(c.argv, c.working_dir);
    EXPECT_TRUE(patch::is_client_running(client));
    EXPECT_FALSE(patch::is_client_running(root / "outside"))
        << "the folder of the link's target does not hold the game";
  }
}

TEST_F(ClientRunningTest, EmptyFolderNameMatchesNothing) {
  const auto game = run_copy_of_sleep(client + "/engine.exe");
  EXPECT_TRUE(patch::is_client_running(client));
  EXPECT_FALSE(patch::is_client_running(""));
}

TEST_F(ClientRunningTest, EndedGameNoLongerCounts) {
  const auto game = run_copy_of_sleep(client + "/engine.exe");
  ASSERT_TRUE(patch::is_client_running(client));
  game->stop();
  EXPECT_FALSE(patch::is_client_running(client));
}

}  // namespace
}  // namespace quor::test
