// The whole launcher window on a private X display: the real GTK/WebKitGTK page host, the
// embedded page, a sync run against a loopback realm and the realm status, then SIGTERM.
//
// The launcher runs in a forked copy of this test process so that it trusts the test key (the
// realm is signed with it) exactly as a launcher built with that key would. The copy is wrapped
// in a page host that notes when the page first received its "state", for the start-up figure.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <utility>
#include <vector>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "app/app_state.h"
#include "app/window_mode.h"
#include "common/json.h"
#include "platform/page_host.h"
#include "support/process_runner.h"
#include "support/realm_fixture.h"
#include "support/temp_dir.h"
#include "support/xvfb_display.h"

namespace quor::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string build_dir() {
  const std::string launcher = QUOR_LAUNCHER_BINARY;
  return launcher.substr(0, launcher.rfind('/'));
}

std::string artifacts_dir() {
  const std::string dir = build_dir() + "/artifacts";
  fs::create_directories(dir);
  return dir;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Forwards everything to the real host; writes the milliseconds from its creation to the first
// script that delivers a "state" event into `marker_path`.
class TimingPageHost : public platform::PageHost {
 public:
  TimingPageHost(std::unique_ptr<platform::PageHost> inner, std::string marker_path)
      : inner_(std::move(inner)), marker_path_(std::move(marker_path)), start_(Clock::now()) {}

  bool open(const platform::PageWindowOptions& options,
            const platform::PageHostHandlers& handlers) override {
    return inner_->open(options, handlers);
  }
  bool view_ready() const override { return inner_->view_ready(); }
  void execute_script(const std::string& script) override {
    if (!state_seen_ && script.find("\"type\":\"state\"") != std::string::npos) {
      state_seen_ = true;
      std::ofstream(marker_path_) << ms_since(start_) << "\n";
    }
    inner_->execute_script(script);
  }
  void post_wakeup() override { inner_->post_wakeup(); }
  void post_close() override { inner_->post_close(); }
  void begin_move_drag() override { inner_->begin_move_drag(); }
  void minimize() override { inner_->minimize(); }
  void post_restore() override { inner_->post_restore(); }
  void show_error_dialog(const std::string& caption, const std::string& text) override {
    inner_->show_error_dialog(caption, text);
  }
  int run() override { return inner_->run(); }
  void release_view() override { inner_->release_view(); }

 private:
  std::unique_ptr<platform::PageHost> inner_;
  std::string marker_path_;
  Clock::time_point start_;
  bool state_seen_ = false;
};

pid_t start_launcher_window(const std::string& state_marker) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::setpgid(0, 0);
  int code = 3;
  try {
    code = app::run_window_mode([&](std::string& error) -> std::unique_ptr<platform::PageHost> {
      std::unique_ptr<platform::PageHost> host = platform::open_desktop_page_host(error);
      if (!host) return nullptr;
      return std::make_unique<TimingPageHost>(std::move(host), state_marker);
    });
  } catch (const std::exception& error) {
    std::fprintf(stderr, "launcher window failed: %s\n", error.what());
  }
  std::fflush(nullptr);
  ::_exit(code);
}

// Waits up to `limit` for the child to end; its exit code, or -1 when it is still running.
int wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

template <typename Condition>
bool wait_until(Condition condition, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return condition();
}

std::string installed_version(const std::string& config_path) {
  try {
    return Json::parse(read_file(config_path)).value("installed_version", std::string());
  } catch (const std::exception&) {
    return {};
  }
}

// Resident memory of a process and of every process below it (the web engine's helpers).
std::uint64_t tree_rss_kib(pid_t root) {
  const ProcessOutput ps = run_process("/bin/ps", {"-e", "-o", "pid=,ppid=,rss="});
  std::map<long, std::vector<long>> children;
  std::map<long, std::uint64_t> rss;
  std::istringstream lines(ps.out);
  long pid = 0, ppid = 0;
  std::uint64_t kib = 0;
  while (lines >> pid >> ppid >> kib) {
    children[ppid].push_back(pid);
    rss[pid] = kib;
  }
  std::uint64_t total = 0;
  std::vector<long> pending{root};
  while (!pending.empty()) {
    const long next = pending.back();
    pending.pop_back();
    total += rss[next];
    for (long child : children[next]) pending.push_back(child);
  }
  return total;
}

TEST(LauncherWindow, OpensSyncsTheClientShowsTheRealmAndEndsOnSigterm) {
  XvfbDisplay display;
  TempDir notes_dir("quor-notes");
  const std::string notes = notes_dir / "changelog.json";
  write_file(notes, R"({"latest": "1.0.0", "entries": [
    {"version": "1.0.0", "title": "Embers of the Citadel", "date": "2026-12-12",
     "summary": "The Ashen Crown siege opens: three gate phases and a new castle map.",
     "highlights": ["New siege map with three gate phases", "Guild banners on castle walls",
                    "Hold <Shift> to walk"]},
    {"version": "0.9.8", "title": "Winter Market", "date": "2026-11-28",
     "summary": "Seasonal traders arrive in every capital.", "highlights": []}]})");
  Realm realm(small_client(), "1.0.0", {"--chunk-size", "65536", "--changelog", notes});
  write_file(realm.service("api/status"),
             R"({"ok":true,"server":"OSMARIND","online_players":1284,"events":{"Castle Siege":1}})");
  // A client folder holds engine.exe; this one is damaged, so the start repairs it.
  write_file(realm.client("engine.exe"), "a damaged engine");
  const std::string data_dir = realm.data_dir() + "/Quor";
  fs::create_directories(data_dir);
  const std::string config_path = data_dir + "/launcher_config.json";
  write_file(config_path, Json{{"client_dir", realm.client_dir()},
                               {"patch_base_url", realm.base_url()},
                               {"status_url", realm.base_url() + "/api/status"},
                               {"auto_patch", true}}
                              .dump(2));
  write_file(data_dir + "/Quor_Launcher.staged", "left over by an earlier self-update");
  const std::string build = build_dir();
  setenv("QUOR_PAGE_HOST_MODULE", (build + "/quor_page_host_gtk.so").c_str(), 1);
  const std::string state_marker = realm.root() + "/state-ms";
  app::reset_app_state();

  const Clock::time_point start = Clock::now();
  const pid_t launcher = start_launcher_window(state_marker);
  ASSERT_GT(launcher, 0);

  // auto_patch: the page's "ready" starts a run, and a good run records the installed version.
  const bool synced =
      wait_until([&] { return installed_version(config_path) == "1.0.0"; }, std::chrono::seconds(180));
  EXPECT_TRUE(synced) << "launcher_config.json never recorded the installed version";
  EXPECT_FALSE(fs::exists(data_dir + "/Quor_Launcher.staged"));
  for (const char* path : {"engine.exe", "maps/castle.map"}) {
    EXPECT_EQ(read_file(realm.client(path)), read_file(realm.source(path))) << path;
  }
  EXPECT_TRUE(fs::is_directory(data_dir + "/WebView")) << "the browser profile lives in the data folder";

  // The window: its size and title as the window system sees them.
  const std::vector<std::pair<std::string, std::string>> on_display = {{"DISPLAY", display.name()}};
  const ProcessOutput found =
      run_process("/usr/bin/xdotool", {"search", "--name", "^OSMARIND Launcher$"}, on_display);
  std::string window_id = found.out.substr(0, found.out.find('\n'));
  ASSERT_FALSE(window_id.empty()) << "no window titled OSMARIND Launcher";
  const ProcessOutput geometry = run_process("/usr/bin/xwininfo", {"-id", window_id}, on_display);
  EXPECT_NE(geometry.out.find("Width: 1040"), std::string::npos) << geometry.out;
  EXPECT_NE(geometry.out.find("Height: 640"), std::string::npos) << geometry.out;
  EXPECT_NE(geometry.out.find("\"OSMARIND Launcher\""), std::string::npos) << geometry.out;
  // Centred on the 1280 x 800 screen.
  EXPECT_NE(geometry.out.find("Absolute upper-left X:  120"), std::string::npos) << geometry.out;
  EXPECT_NE(geometry.out.find("Absolute upper-left Y:  80"), std::string::npos) << geometry.out;

  // Give the page a moment to paint the finished run and the realm status, then keep a picture.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::string screenshot = artifacts_dir() + "/launcher_window.png";
  const ProcessOutput shot =
      run_process("/usr/bin/import", {"-window", window_id, screenshot}, on_display);
  EXPECT_EQ(shot.exit_code, 0) << shot.err;
  EXPECT_TRUE(fs::exists(screenshot));

  const std::string state_ms = read_file(state_marker);
  const std::uint64_t rss_kib = tree_rss_kib(launcher);
  std::printf("[ WINDOW   ] first \"state\" event %.0f ms after the host was made; whole launcher "
              "up %.0f ms; resident memory %.1f MiB (launcher and web engine processes)\n",
              std::stod(state_ms.empty() ? "0" : state_ms), ms_since(start), rss_kib / 1024.0);

  const Clock::time_point term = Clock::now();
  ASSERT_EQ(::kill(launcher, SIGTERM), 0);
  const int code = wait_for_exit(launcher, std::chrono::seconds(20));
  std::printf("[ WINDOW   ] SIGTERM to exit: %.0f ms\n", ms_since(term));
  if (code == -1) {
    ::kill(-launcher, SIGKILL);
    wait_for_exit(launcher, std::chrono::seconds(10));
  }
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace quor::test
