// With a display, a message to the player is a real dialog: the self-update swap that cannot
// replace its target shows its warning in a window under Xvfb and ends when OK is pressed.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "support/process_runner.h"
#include "support/temp_dir.h"

namespace quor::test {
namespace {

class XvfbDisplay {
 public:
  XvfbDisplay() : name_(":" + std::to_string(70 + getpid() % 200)) {
    pid_ = fork();
    if (pid_ == 0) {
      execl("/usr/bin/Xvfb", "Xvfb", name_.c_str(), "-screen", "0", "800x600x24", "-nolisten",
            "tcp", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~XvfbDisplay() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  pid_t pid_ = -1;
};

std::string find_window(const std::string& display, const std::string& title) {
  const ProcessOutput found =
      run_process("/usr/bin/xdotool", {"search", "--name", title}, {{"DISPLAY", display}});
  return found.exit_code == 0 ? found.out.substr(0, found.out.find('\n')) : "";
}

TEST(MessageDialog, SwapFailureIsShownInADialogUntilOkIsPressed) {
  ASSERT_EQ(access("/usr/bin/Xvfb", X_OK), 0) << "Xvfb is installed by the test script";
  ASSERT_EQ(access("/usr/bin/xdotool", X_OK), 0) << "xdotool is installed by the test script";
  TempDir dir;
  write_file(dir / "staged", "new launcher");
  XvfbDisplay display;

  auto swap = std::async(std::launch::async, [&] {
    return run_process(QUOR_LAUNCHER_BINARY,
                       {"--apply-update", "0", dir / "staged", dir / "missing/Quor_Launcher"},
                       {{"DISPLAY", display.name()}}, "", 90000);
  });

  std::string window;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (window.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    window = find_window(display.name(), "OSMARIND Launcher Update");
  }
  ASSERT_FALSE(window.empty()) << "no dialog appeared";
  EXPECT_EQ(swap.wait_for(std::chrono::seconds(1)), std::future_status::timeout)
      << "the swap waits for the player";

  run_process("/usr/bin/xdotool", {"windowfocus", "--sync", window, "key", "Return"},
              {{"DISPLAY", display.name()}});
  const ProcessOutput result = swap.get();
  EXPECT_EQ(result.exit_code, 1);
  // GTK may log its own warnings (an absent accessibility bus, say); our message is not there.
  EXPECT_EQ(result.err.find("could not replace"), std::string::npos)
      << "the message went to the dialog, not to standard error";
}

}  // namespace
}  // namespace quor::test
