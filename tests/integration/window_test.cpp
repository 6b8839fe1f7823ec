// The whole launcher window on a private X display against the demo realm: the real
// GTK/WebKitGTK page host, the embedded page, a sync run, the realm's status and next event,
// What's New, and PLAY starting the demo game, clicked as a player clicks; then SIGTERM.
//
// The launcher runs in a forked copy of this test process so that it trusts the test key (the
// realm is signed with it) exactly as a launcher built with that key would. The copy is wrapped
// in a page host that notes when the page first received its "state", for the start-up figure,
// and twice a second asks the page what it shows.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <map>
#include <utility>
#include <vector>
#include <memory>
#include <sstream>
#include <string>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/types.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "app/app_state.h"
#include "app/window_mode.h"
#include "common/json.h"
#include "platform/page_host.h"
#include "quor/build_config.h"
#include "signing_key.h"
#include "support/background_process.h"
#include "support/holding_proxy.h"
#include "support/process_runner.h"
#include "support/nginx_server.h"
#include "support/realm_fixture.h"
#include "support/small_disk.h"
#include "support/test_package.h"
#include "support/test_keys.h"
#include "patch/release/service_settings.h"
#include "platform/platform.h"
#include "quor/patch/sync.h"
#include "support/temp_dir.h"
#include "support/window_driver.h"
#include "support/xvfb_display.h"

namespace quor::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// What the page shows, as the probe script reports it.
constexpr const char* kProbeScript = R"JS((function () {
  var $ = function (id) { return document.getElementById(id); };
  var centre = function (id) {
    var r = $(id).getBoundingClientRect();
    return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
  };
  var play = $('btnPlay');
  window.chrome.webview.postMessage(JSON.stringify({
    action: 'testProbe',
    realm: $('srvState').textContent, online: $('srvOnline').textContent,
    next_event: $('srvEvents').textContent,
    notice: $('urgentBanner').hidden ? '' : $('urgentText').textContent,
    whats_new: !$('whatsNewModal').hidden, ack_at: centre('btnModalAck'),
    play_label: play.textContent, play_enabled: !play.disabled, play_at: centre('btnPlay'),
    toast: $('toastBar').hidden ? '' : $('toastBar').textContent,
    launcher_notice: $('launcherNotice').hidden ? '' : $('launcherNoticeText').textContent,
    launcher_notice_ack_at: centre('btnLauncherNotice'),
    dock: { label: $('phaseLabel').textContent, fill: parseFloat($('progFill').style.width) || 0,
            advice: $('failureHelp').hidden ? '' : $('failureAdvice').textContent,
            detail: $('failureHelp').hidden ? '' : $('failureDetail').textContent,
            integrity: $('integrityLabel').textContent, badge: $('deltaBadge').textContent,
            pause: !$('btnPause').hidden, resume: !$('btnResume').hidden,
            retry_now: !$('btnRetryNow').hidden, resume_at: centre('btnResume') },
    focus: document.activeElement ? document.activeElement.id : '',
    dialog: ['whatsNewModal', 'installModal', 'moveModal', 'uninstallModal'].filter(function (id) {
      return !$(id).hidden;
    }).join(' '),
    view: [window.innerWidth, window.innerHeight],
    text_scale: parseFloat(getComputedStyle(document.documentElement).getPropertyValue('--text-scale')) || 1
  }));
})();)JS";

void write_replacing(const std::string& path, const std::string& text) {
  std::ofstream(path + ".tmp", std::ios::trunc) << text;
  fs::rename(path + ".tmp", path);
}

// Forwards everything to the real host. Writes the milliseconds from its creation to the first
// script that delivers a "state" event into `marker_path`, and the page's latest answer to the
// probe script into `probe_path`; the probe's messages never reach the launcher.
class ProbingPageHost : public platform::PageHost {
 public:
  ProbingPageHost(std::unique_ptr<platform::PageHost> inner, std::string marker_path,
                  std::string probe_path)
      : inner_(std::move(inner)), marker_path_(std::move(marker_path)),
        probe_path_(std::move(probe_path)), start_(Clock::now()) {}
  ~ProbingPageHost() override { stop_ticker(); }

  bool open(const platform::PageWindowOptions& options, const platform::PageHostHandlers& handlers,
            std::string& error) override {
    platform::PageHostHandlers wrapped = handlers;
    wrapped.on_page_message = [this, original = handlers.on_page_message](const std::string& text) {
      if (text.find("\"action\":\"testProbe\"") != std::string::npos) {
        write_replacing(probe_path_, text);
      } else if (original) {
        original(text);
      }
    };
    wrapped.on_wakeup = [this, original = handlers.on_wakeup] {
      if (original) original();
      if (inner_->view_ready()) inner_->execute_script(kProbeScript);
    };
    wrapped.on_destroy = [this, original = handlers.on_destroy] {
      stop_ticker();
      if (original) original();
    };
    // Wake-ups run the probe after the launcher's own events, twice a second.
    ticker_ = std::thread([this] {
      while (!stop_.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (!stop_.load()) inner_->post_wakeup();
      }
    });
    return inner_->open(options, wrapped, error);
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
  void post_raise(const std::string& token) override { inner_->post_raise(token); }
  bool minimized() const override { return inner_->minimized(); }
  void post_notification(const std::string& title, const std::string& body) override {
    inner_->post_notification(title, body);
  }
  void post_taskbar_progress(double fraction) override { inner_->post_taskbar_progress(fraction); }
  double text_scale() const override { return inner_->text_scale(); }
  void show_error_dialog(const std::string& caption, const std::string& text) override {
    inner_->show_error_dialog(caption, text);
  }
  bool choose_folder(const std::string& title, const std::string& start_folder,
                     std::string& chosen) override {
    return inner_->choose_folder(title, start_folder, chosen);
  }
  int run() override { return inner_->run(); }
  void release_view() override {
    stop_ticker();
    inner_->release_view();
  }

 private:
  void stop_ticker() {
    stop_ = true;
    if (ticker_.joinable()) ticker_.join();
  }

  std::unique_ptr<platform::PageHost> inner_;
  std::string marker_path_;
  std::string probe_path_;
  Clock::time_point start_;
  bool state_seen_ = false;
  std::atomic<bool> stop_{false};
  std::thread ticker_;
};

// `with_state`, when given, runs in the launcher once its process-wide state is filled in and
// before its window opens: a test's stand-in for what the state cannot be told from outside.
pid_t start_launcher_window(const std::string& state_marker, const std::string& probe_path,
                            const std::function<void()>& with_state = {}) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::setpgid(0, 0);
  int code = 3;
  try {
    code = app::run_window_mode([&](std::string& error) -> std::unique_ptr<platform::PageHost> {
      if (with_state) with_state();
      std::unique_ptr<platform::PageHost> host = platform::open_desktop_page_host(error);
      if (!host) return nullptr;
      return std::make_unique<ProbingPageHost>(std::move(host), state_marker, probe_path);
    });
  } catch (const std::exception& error) {
    std::fprintf(stderr, "launcher window failed: %s\n", error.what());
  }
  std::fflush(nullptr);
  ::_exit(code);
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

// The page's latest answer to the probe; null before the first.
Json probe(const std::string& path) {
  try {
    return Json::parse(read_file(path));
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::string probed(const Json& answer, const char* member) {
  return answer.is_object() ? answer.value(member, std::string()) : std::string();
}

// The pid of a process running `program`, or 0.
pid_t process_running(const std::string& program) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code error;
    if (fs::read_symlink(entry.path() / "exe", error).string() == program) return std::stoi(name);
  }
  return 0;
}

// A player's click at a point of the page, through the X server.
void click_page(const std::vector<std::pair<std::string, std::string>>& on_display,
                const Json& point) {
  const int x = 120 + point.at(0).get<int>();  // the window sits at (120, 80)
  const int y = 80 + point.at(1).get<int>();
  const ProcessOutput clicked = run_process(
      "/usr/bin/xdotool",
      {"mousemove", std::to_string(x), std::to_string(y), "click", "1"}, on_display);
  EXPECT_EQ(clicked.exit_code, 0) << clicked.err;
}

TEST(LauncherWindow, TheDemoRealmFromCheckToPlay) {
  XvfbDisplay display;
  const std::vector<std::pair<std::string, std::string>> on_display = {{"DISPLAY", display.name()}};
  TempDir root("quor-window");
  const std::string build = build_dir();
  const ProcessOutput made = run_process(
      "/bin/bash", {std::string(QUOR_SOURCE_DIR) + "/scripts/demo_realm.sh", "build", build,
                    root.path(), test_key_pair().private_key_file});
  ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
  NginxServer nginx(root / "service");
  patch::testing::ScopedServiceSettings settings{test_service_settings()};
  const std::string base = nginx.base_url();

  // A client folder holds engine.exe; this one is damaged, so the start checks and repairs it.
  const std::string client = root / "client";
  write_file(client + "/engine.exe", "a damaged engine");
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  const std::string data_dir = root / "data/Quor";
  fs::create_directories(data_dir);
  const std::string config_path = data_dir + "/launcher_config.json";
  write_file(config_path, Json{{"client_dir", client},
                               {"patch_base_url", base},
                               {"status_url", base + "/api/status"},
                               {"auto_patch", true}}
                              .dump(2));
  write_file(data_dir + "/Quor_Launcher.staged", "left over by an earlier self-update");
  setenv("QUOR_PAGE_HOST_MODULE", (build + "/quor_page_host_gtk.so").c_str(), 1);
  const std::string state_marker = root / "state-ms";
  const std::string probe_path = root / "probe.json";
  app::reset_app_state();

  const Clock::time_point start = Clock::now();
  const pid_t launcher = start_launcher_window(state_marker, probe_path);
  ASSERT_GT(launcher, 0);

  // auto_patch: the page's "ready" starts a run, and a good run records the installed version.
  const bool synced =
      wait_until([&] { return installed_version(config_path) == "1.0.0"; }, std::chrono::seconds(180));
  EXPECT_TRUE(synced) << "launcher_config.json never recorded the installed version";
  EXPECT_FALSE(fs::exists(data_dir + "/Quor_Launcher.staged"));
  for (const char* path : {"engine.exe", "maps/region_3.map", "sound/effect_40.ogg"}) {
    EXPECT_EQ(read_file(client + "/" + path), read_file(root / ("realm-client/" + std::string(path))))
        << path;
  }
  EXPECT_TRUE(fs::is_directory(data_dir + "/WebView")) << "the browser profile lives in the data folder";

  // The window: its size and title as the window system sees them.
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

  // The page: the realm online with its players, the notice, What's New, PLAY ready.
  const auto shows = [&](const std::function<bool(const Json&)>& condition) {
    return wait_until([&] { return condition(probe(probe_path)); }, std::chrono::seconds(60));
  };
  EXPECT_TRUE(shows([](const Json& page) {
    return probed(page, "realm") == "OSMARIND" && probed(page, "online") == "1284" &&
           page.value("play_enabled", false) && probed(page, "play_label") == "PLAY" &&
           page.value("whats_new", false);
  })) << probe(probe_path).dump();
  EXPECT_EQ(probed(probe(probe_path), "notice"),
            "NOTICE: Realm maintenance on Thursday from 06:00 to 08:00 UTC: the gates close at "
            "05:45.");
  const std::regex countdown("Castle Siege in 00:2[0-9]:[0-5][0-9]");
  std::string first_count;
  EXPECT_TRUE(shows([&](const Json& page) {
    first_count = probed(page, "next_event");
    return std::regex_match(first_count, countdown);
  })) << first_count;
  EXPECT_TRUE(shows([&](const Json& page) {
    const std::string now = probed(page, "next_event");
    return std::regex_match(now, countdown) && now < first_count;
  })) << "the next event counts down from " << first_count;
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the last paint
  const std::string whats_new_shot = artifacts_dir() + "/launcher_whats_new.png";
  EXPECT_EQ(run_process("/usr/bin/import", {"-window", window_id, whats_new_shot}, on_display)
                .exit_code, 0);

  // The player acknowledges What's New, then presses PLAY.
  click_page(on_display, probe(probe_path).at("ack_at"));
  EXPECT_TRUE(shows([](const Json& page) { return !page.value("whats_new", true); }));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::string screenshot = artifacts_dir() + "/launcher_window.png";
  const ProcessOutput shot =
      run_process("/usr/bin/import", {"-window", window_id, screenshot}, on_display);
  EXPECT_EQ(shot.exit_code, 0) << shot.err;

  const std::string game_program = fs::canonical(client).string() + "/engine.exe";
  const Clock::time_point play = Clock::now();
  click_page(on_display, probe(probe_path).at("play_at"));
  pid_t game = 0;
  EXPECT_TRUE(wait_until([&] { return (game = process_running(game_program)) != 0; },
                         std::chrono::seconds(20)))
      << "PLAY started no game";
  std::printf("[ WINDOW   ] PLAY clicked to the game's process seen: %.0f ms (checked every "
              "100 ms)\n", ms_since(play));
  if (game != 0) {
    std::error_code error;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(game) + "/cwd", error).string(),
              fs::canonical(client).string())
        << "the game runs in the client folder";
    EXPECT_TRUE(wait_until(
        [&] {
          return !run_process("/usr/bin/xdotool", {"search", "--name", "^OSMARIND \\(demo game\\)$"},
                              on_display)
                      .out.empty();
        },
        std::chrono::seconds(20)))
        << "the demo game's window";
    run_process("/usr/bin/import", {"-window", "root", artifacts_dir() + "/demo_game_started.png"},
                on_display);
  }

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
  if (game != 0) {
    EXPECT_EQ(::kill(game, 0), 0) << "the game outlives the launcher";
    ::kill(game, SIGKILL);
  }
}

// The player of a packaged launcher (/usr/bin/Quor_Launcher of the .deb) whose realm publishes a
// newer one: the window stays open, the run repairs the game and PLAY is ready, and the page
// tells the player once of the new version and how to get it, in the Linux edition's words.
TEST(LauncherWindow, APackagedLauncherOfferedANewOneTellsThePlayerAndStillReachesPlay) {
  XvfbDisplay display;
  TempDir work("quor-window-package");
  const std::string new_launcher = work / "published/Quor_Launcher";
  write_file(new_launcher, "#!/bin/sh\nexit 0\n");
  Realm realm{small_client(), "1.0.0",
              {"--chunk-size", "65536", "--launcher", new_launcher, "--launcher-version", "2.1.9",
               "--launcher-url", "http://unused.invalid/Quor_Launcher", "--skip-url-check"}};
  realm.edit_release([&](Json& release) {
    release["launcher_url_linux"] = realm.base_url() + "/launcher/linux-x64/Quor_Launcher";
  });
  // dpkg's record, in a root of the test's own, names the running launcher as its package's.
  const std::string packages = work / "packages";
  write_file(packages + "/var/lib/dpkg/info/quor-launcher.list",
             "/.\n/usr\n/usr/bin\n/usr/bin/Quor_Launcher\n");
  const std::string running = packages + "/usr/bin/Quor_Launcher";
  write_file(running, read_file(QUOR_LAUNCHER_BINARY));
  const ScopedPackageRoot package_root(packages);

  // A game is there (damaged): the run repairs it without asking.
  write_file(realm.client("engine.exe"), "a damaged engine");
  const std::string data_dir = realm.data_dir() + "/Quor";
  const std::string config_path = data_dir + "/launcher_config.json";
  write_file(config_path, Json{{"client_dir", realm.client_dir()},
                               {"patch_base_url", realm.base_url()},
                               {"status_url", realm.base_url() + "/api/status"},
                               {"auto_patch", true}}
                              .dump(2));
  setenv("QUOR_PAGE_HOST_MODULE", (build_dir() + "/quor_page_host_gtk.so").c_str(), 1);
  const std::string probe_path = work / "probe.json";
  app::reset_app_state();
  const pid_t launcher = start_launcher_window(work / "state-ms", probe_path,
                                               [&] { app::app_state().module_path = running; });
  ASSERT_GT(launcher, 0);

  const std::string notice =
      "Quor_Launcher 2.1.9 is available, but this launcher belongs to the package quor-launcher "
      "and does not update itself. Update it with your package manager (apt), or install the "
      "package's new version from where this one came.";
  const auto shows = [&](const std::function<bool(const Json&)>& condition) {
    return wait_until([&] { return condition(probe(probe_path)); }, std::chrono::seconds(180));
  };
  EXPECT_TRUE(shows([&](const Json& page) {
    return probed(page, "launcher_notice") == notice && page.value("play_enabled", false) &&
           probed(page, "play_label") == "PLAY";
  })) << probe(probe_path).dump();
  EXPECT_EQ(wait_for_exit(launcher, std::chrono::milliseconds(0)), -1)
      << "the window stays open: no hand-over";
  EXPECT_EQ(installed_version(config_path), "1.0.0") << "the run repaired the game";
  EXPECT_EQ(read_file(realm.client("engine.exe")), read_file(realm.source("engine.exe")));
  EXPECT_FALSE(fs::exists(data_dir + "/Quor_Launcher.staged")) << "nothing downloaded";
  EXPECT_EQ(read_file(running), read_file(QUOR_LAUNCHER_BINARY));

  const ProcessOutput found = run_process("/usr/bin/xdotool", {"search", "--name", "^OSMARIND Launcher$"},
                                          {{"DISPLAY", display.name()}});
  const std::string window_id = found.out.substr(0, found.out.find('\n'));
  if (!window_id.empty()) {
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the last paint
    run_process("/usr/bin/import", {"-window", window_id, artifacts_dir() + "/launcher_notice.png"},
                {{"DISPLAY", display.name()}});
  }

  // The player acknowledges What's New, then reads the notice and dismisses it: it goes, and
  // stays dismissed for 2.1.9.
  if (probe(probe_path).value("whats_new", false)) {
    click_page({{"DISPLAY", display.name()}}, probe(probe_path).at("ack_at"));
    EXPECT_TRUE(shows([](const Json& page) { return !page.value("whats_new", true); }));
  }
  EXPECT_EQ(probed(probe(probe_path), "launcher_notice"), notice) << "still there for the player";
  click_page({{"DISPLAY", display.name()}}, probe(probe_path).at("launcher_notice_ack_at"));
  EXPECT_TRUE(shows([](const Json& page) {
    return page.is_object() && probed(page, "launcher_notice").empty();
  }));
  EXPECT_TRUE(wait_until(
      [&] {
        try {
          return Json::parse(read_file(config_path)).value("dismissed_launcher_notice", "") ==
                 "2.1.9";
        } catch (const std::exception&) {
          return false;
        }
      },
      std::chrono::seconds(30)));

  ASSERT_EQ(::kill(launcher, SIGTERM), 0);
  const int code = wait_for_exit(launcher, std::chrono::seconds(20));
  if (code == -1) {
    ::kill(-launcher, SIGKILL);
    wait_for_exit(launcher, std::chrono::seconds(10));
  }
  EXPECT_EQ(code, 0);
}

// ---- A player's first day, with the launcher as `cmake --install` puts it --------------------

unsigned mode_of(const std::string& path) {
  return static_cast<unsigned>(fs::status(path).permissions()) & 0777U;
}

TEST(LauncherWindow, APlayersFirstDayWithTheInstalledLauncher) {
  if (!build_trusts_the_development_key()) {
    GTEST_SKIP() << "this build trusts another release key than the demo realm's";
  }
  XvfbDisplay display;
  TempDir root("quor-player");
  const std::string build = build_dir();
  const ProcessOutput made = run_process(
      "/bin/bash", {std::string(QUOR_SOURCE_DIR) + "/scripts/demo_realm.sh", "build", build,
                    root.path()});
  ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
  NginxServer nginx(root / "service");

  // The launcher where `cmake --install` puts it, finding its page host on its own.
  const std::string prefix = root / "prefix";
  const ProcessOutput installed =
      run_process("/usr/bin/cmake", {"--install", build, "--prefix", prefix});
  ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
  const std::string launcher = prefix + "/bin/Quor_Launcher";
  ASSERT_TRUE(fs::exists(launcher));

  // The desktop session: a session bus, on which the accessibility bus starts when asked for.
  const std::string bus_socket = root / "session-bus";
  BackgroundProcess bus({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                         "--address=unix:path=" + bus_socket});
  ASSERT_TRUE(wait_until([&] { return fs::exists(bus_socket); }, std::chrono::seconds(30)));
  const std::string bus_address = "unix:path=" + bus_socket;
  const ScreenReader reader({{"DISPLAY", display.name()}, {"DBUS_SESSION_BUS_ADDRESS", bus_address}});

  // A new account: its preferences name only the realm's addresses.
  const std::string home = root / "home";
  const std::string data = home + "/.local/share/Quor";
  const std::string config = data + "/launcher_config.json";
  write_file(config, Json{{"patch_base_url", nginx.base_url()},
                          {"status_url", nginx.base_url() + "/api/status"}}
                         .dump(2));
  fs::permissions(data, fs::perms(0755));
  const std::string runtime = root / "runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  const std::vector<std::string> session = {
      "PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home, "LANG=C.UTF-8",
      "DISPLAY=" + display.name(), "DBUS_SESSION_BUS_ADDRESS=" + bus_address,
      "XDG_RUNTIME_DIR=" + runtime};
  const pid_t window = start_program({launcher}, session, home, root / "launcher.log");
  ASSERT_GT(window, 0);
  const auto log = [&] { return read_file(root / "launcher.log"); };

  const ProcessOutput found =
      run_process("/usr/bin/xdotool", {"search", "--sync", "--name", "^OSMARIND Launcher$"},
                  {{"DISPLAY", display.name()}}, "", 60000);
  const std::string window_id = found.out.substr(0, found.out.find('\n'));
  ASSERT_FALSE(window_id.empty()) << log();
  // The launcher's window, or the whole screen for a dialog over it; the pointer out of the way,
  // so that no tooltip covers what the picture shows.
  const auto screenshot = [&](const std::string& name, const std::string& window = "") {
    run_process("/usr/bin/xdotool", {"mousemove", "1279", "799"}, {{"DISPLAY", display.name()}});
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the last paint
    EXPECT_EQ(run_process("/usr/bin/import",
                          {"-window", window.empty() ? window_id : window,
                           artifacts_dir() + "/" + name},
                          {{"DISPLAY", display.name()}})
                  .exit_code,
              0)
        << name;
  };
  // A key as the player presses it, into the launcher's window.
  const auto press_key = [&](const std::string& key) {
    EXPECT_EQ(run_process("/usr/bin/xdotool", {"windowfocus", "--sync", window_id, "key", key},
                          {{"DISPLAY", display.name()}})
                  .exit_code,
              0)
        << key;
  };
  // What the realm served to the launcher's runs (its status documents aside).
  const auto patch_requests = [&] {
    return nginx.request_count("/") - nginx.request_count("/api/");
  };

  // The first start asks before it installs: the folder, the download and the free space there.
  const std::string games = home + "/Games/OSMARIND";
  Json page;
  EXPECT_TRUE(wait_until(
      [&] {
        page = reader.read();
        return read_text(page, "installDownload").find("MiB") != std::string::npos;
      },
      std::chrono::seconds(120)))
      << page.dump() << log();
  EXPECT_EQ(read_text(page, "installFolder"), games);
  EXPECT_NE(read_text(page, "installFree"), "Unknown");
  // The question is modal: a screen reader finds nothing else of the window meanwhile, What's
  // New included.
  EXPECT_TRUE(accessible(page, "btnPlay").is_null());
  EXPECT_TRUE(read_text(page, "modalTitle").empty())
      << "What's New waits until the game is installed";
  // Nothing is downloaded while the question stands, however long the player reads it.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(nginx.request_count("/chunks/"), 0) << "a chunk was served before Install";
  EXPECT_TRUE(fs::is_empty(games)) << "nothing was written before Install";
  EXPECT_FALSE(fs::exists(config) && preference(config, "installed_version") == "1.0.0");
  screenshot("player_install_offer.png");
  const std::string shown = read_text(page, "installDownload");
  const double shown_mib = std::stod(shown);

  // Install, pressed as the player does: the dialog has the focus on it.
  press_key("Return");
  EXPECT_TRUE(wait_until([&] { return preference(config, "installed_version") == "1.0.0"; },
                         std::chrono::seconds(180)))
      << log();
  EXPECT_EQ(preference(config, "client_dir"), games);
  for (const char* path : {"engine.exe", "maps/region_3.map", "sound/effect_40.ogg"}) {
    EXPECT_EQ(read_file(games + "/" + path), read_file(root / ("realm-client/" + std::string(path))))
        << path;
  }
  const double served_mib = nginx.body_bytes_sent_between("/chunks/", 0) / 1048576.0;
  // The demo realm's chunks are 256 KiB; the figure is shown to a tenth of a MiB.
  EXPECT_LE(std::abs(served_mib - shown_mib), 0.25 + 0.05)
      << "shown " << shown << ", downloaded " << served_mib << " MiB";
  std::printf("[ WINDOW   ] the first install said %s and downloaded %.2f MiB of chunks\n",
              shown.c_str(), served_mib);

  // What's New opens once the game is installed, and a screen reader finds nothing behind it
  // while it is open; read and dismissed.
  EXPECT_TRUE(wait_until([&] { return !read_text(reader.read(), "modalTitle").empty() &&
                                      reader.press("btnModalAck"); },
                         std::chrono::seconds(60)));

  // What a screen reader reads of it: the realm's row, the notice, the client's status, the
  // dock's step and progress; the texts that change are live regions.
  EXPECT_TRUE(wait_until(
      [&] {
        page = reader.read();
        return play_ready(page) && read_text(page, "srvState") == "OSMARIND" &&
               read_text(page, "cliVer") == "1.0.0";
      },
      std::chrono::seconds(60)))
      << page.dump() << log();
  const std::map<std::string, std::string> texts = {
      {"srvState", "OSMARIND"},
      {"srvOnline", "1284"},
      {"cliVer", "1.0.0"},
      {"urgentText", "NOTICE: Realm maintenance on Thursday from 06:00 to 08:00 UTC: the gates "
                     "close at 05:45."},
      {"integrityLabel", "Verified"},
      {"deltaBadge", "Ready to Launch"},
      {"phaseLabel", "Client up to date and ready to play."},
      {"phaseNews", "Client up to date and ready to play."},
  };
  for (const auto& [id, text] : texts) EXPECT_EQ(read_text(page, id), text) << id;
  for (const char* id : {"srvState", "srvOnline", "cliVer", "urgentText", "integrityLabel",
                         "deltaBadge", "phaseNews", "toastNews"}) {
    EXPECT_EQ(accessible(page, id).value("live", std::string()), "polite") << id;
  }
  EXPECT_NE(read_text(page, "srvEvents").find("Castle Siege in 00:2"), std::string::npos)
      << read_text(page, "srvEvents");
  EXPECT_EQ(accessible(page, "srvEvents").value("live", std::string()), "")
      << "a countdown that speaks every second drowns everything else";
  bool progress_full = false;
  for (const Json& object : page) {
    progress_full = progress_full || (object.value("role", std::string()) == "progress bar" &&
                                      object.at("value") == 100.0);
  }
  EXPECT_TRUE(progress_full) << "the progress bar carries the figure";

  // The data folder is the player's alone.
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(config), 0600u);
  EXPECT_EQ(mode_of(data + "/file_index.json"), 0600u);
  screenshot("player_play_ready.png");

  // The settings page shows the game folder; the player chooses another one, on another disk
  // that already holds nothing, through the desktop's folder chooser.
  const auto choose_folder = [&](const std::string& typed, const std::string& shot) {
    ASSERT_TRUE(reader.press("btnChooseDir"));
    std::string chooser;
    EXPECT_TRUE(wait_until(
        [&] {
          const ProcessOutput shown_chooser = run_process(
              "/usr/bin/xdotool", {"search", "--onlyvisible", "--name", "^Choose the Game Folder$"},
              {{"DISPLAY", display.name()}});
          chooser = shown_chooser.out.substr(0, shown_chooser.out.find('\n'));
          return !chooser.empty();
        },
        std::chrono::seconds(30)))
        << "no folder chooser appeared";
    if (!shot.empty()) screenshot(shot, "root");
    run_process("/usr/bin/xdotool",
                {"windowfocus", "--sync", chooser, "type", "--delay", "20", typed},
                {{"DISPLAY", display.name()}});
    run_process("/usr/bin/xdotool", {"windowfocus", "--sync", chooser, "key", "Return"},
                {{"DISPLAY", display.name()}});
  };
  ASSERT_TRUE(reader.press("SETTINGS"));
  EXPECT_TRUE(wait_until([&] { return read_text(page = reader.read(), "sClientDir") == games; },
                         std::chrono::seconds(30)))
      << page.dump();
  screenshot("player_settings.png");
  const std::string chosen = root / "Second Disk/OSMARIND";
  fs::create_directories(chosen);
  write_file(games + "/screenshots/shot_0001.png", "the player's screenshot");
  choose_folder(chosen, "player_folder_chooser.png");

  // The installed game is not downloaded again: the launcher asks to move it, and moves it.
  EXPECT_TRUE(wait_until(
      [&] {
        page = reader.read();
        return read_text(page, "moveTo") == chosen;
      },
      std::chrono::seconds(60)))
      << page.dump() << log();
  EXPECT_EQ(read_text(page, "moveFrom"), games);
  EXPECT_EQ(read_text(page, "moveHow"),
            "The same disk: the files are moved at once, nothing is copied.");
  EXPECT_EQ(preference(config, "client_dir"), games) << "nothing changes before Move";
  screenshot("player_move_question.png");
  const int served_before_move = patch_requests();
  press_key("Return");
  EXPECT_TRUE(wait_until([&] { return preference(config, "client_dir") == chosen; },
                         std::chrono::seconds(60)))
      << log();
  EXPECT_EQ(preference(config, "installed_version"), "1.0.0");
  EXPECT_EQ(read_file(chosen + "/engine.exe"), read_file(root / "realm-client/engine.exe"));
  EXPECT_EQ(read_file(chosen + "/screenshots/shot_0001.png"), "the player's screenshot");
  EXPECT_TRUE(wait_until(
      [&] {
        page = reader.read();
        return read_text(page, "sClientDir") == chosen && play_ready(page) &&
               read_text(page, "toastNews") == "The game was moved to " + chosen + ".";
      },
      std::chrono::seconds(60)))
      << page.dump();
  EXPECT_FALSE(fs::exists(games)) << "the old files are gone";
  screenshot("player_moved.png");
  EXPECT_EQ(patch_requests(), served_before_move) << "the realm served nothing for the move";

  // A disk too small for the game: said so in the question, Move cannot be pressed, and nothing
  // changes.
  SmallDisk small_disk("4m");
  if (small_disk.mounted()) {
    const std::string tiny = small_disk.path() + "/OSMARIND";
    fs::create_directories(tiny);
    choose_folder(tiny, "");
    EXPECT_TRUE(wait_until(
        [&] {
          page = reader.read();
          return read_text(page, "moveTo") == tiny &&
                 read_text(page, "moveProblem").rfind("Not enough free space there: ", 0) == 0;
        },
        std::chrono::seconds(60)))
        << page.dump() << log();
    EXPECT_FALSE(accessible(page, "btnMove").value("enabled", true)) << "Move cannot be pressed";
    screenshot("player_move_no_room.png");
    press_key("Escape");
    EXPECT_TRUE(wait_until(
        [&] {
          page = reader.read();
          const Json move = accessible(page, "btnMove");
          return !page.empty() && (move.is_null() || !move.value("showing", true));
        },
        std::chrono::seconds(30)))
        << page.dump();
    EXPECT_TRUE(fs::is_empty(tiny)) << "nothing was written on the small disk";
    EXPECT_EQ(preference(config, "client_dir"), chosen);
    EXPECT_EQ(read_file(chosen + "/engine.exe"), read_file(root / "realm-client/engine.exe"));
  } else {
    std::printf("[ WINDOW   ] a move to a full disk is not tried: %s\n", small_disk.why().c_str());
  }
  EXPECT_TRUE(
      wait_until([&] { return play_ready(page = reader.read()); }, std::chrono::seconds(30)))
      << page.dump();

  // PLAY starts the game from the chosen folder; a quick series of clicks starts no other copy
  // and the window answers each.
  const std::string game_program = fs::canonical(chosen).string() + "/engine.exe";
  ASSERT_TRUE(reader.press("btnPlay"));
  pid_t game = 0;
  EXPECT_TRUE(wait_until([&] { return (game = process_running(game_program)) != 0; },
                         std::chrono::seconds(20)))
      << "PLAY started no game";
  const Clock::time_point clicks = Clock::now();
  for (int click = 0; click < 4; ++click) EXPECT_TRUE(reader.press("btnPlay"));
  const double clicking_ms = ms_since(clicks);
  EXPECT_TRUE(wait_until(
      [&] { return read_text(page = reader.read(), "toastNews") == "The game is already running."; },
      std::chrono::seconds(30)))
      << page.dump();
  const double answered_ms = ms_since(clicks);
  int copies = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code error;
    copies += fs::read_symlink(entry.path() / "exe", error).string() == game_program ? 1 : 0;
  }
  EXPECT_EQ(copies, 1) << "one game at a time";
  std::printf("[ WINDOW   ] four more PLAY clicks in %.0f ms while the game runs: %d game running, "
              "the toast read %.0f ms after the first\n",
              clicking_ms, copies, answered_ms);
  EXPECT_EQ(mode_of(data + "/game_output.log"), 0600u);

  // Uninstall Game: not while the game runs; then asked with the folder and the size, and only
  // what the launcher installed goes (the player's setting.ini and screenshot stay).
  ASSERT_TRUE(reader.press("btnUninstall"));
  EXPECT_TRUE(wait_until(
      [&] {
        return read_text(page = reader.read(), "toastNews") ==
               "Close the game before uninstalling it.";
      },
      std::chrono::seconds(30)))
      << page.dump();
  if (game != 0) ::kill(game, SIGKILL);
  game = 0;
  EXPECT_TRUE(wait_until(
      [&] {
        reader.press("btnUninstall");
        page = reader.read();
        return read_text(page, "uninstallSub").find(chosen) != std::string::npos;
      },
      std::chrono::seconds(60)))
      << page.dump();
  const std::string asked = read_text(page, "uninstallSub");
  const std::string asked_start =
      "This removes the game files the launcher installed in " + chosen + ": ";
  EXPECT_EQ(asked.rfind(asked_start, 0), 0u) << asked;
  EXPECT_EQ(asked.substr(asked.size() - 5), " MiB.") << asked;
  screenshot("player_uninstall_question.png");
  EXPECT_TRUE(fs::exists(chosen + "/engine.exe")) << "asking removes nothing";
  ASSERT_TRUE(reader.press("btnUninstallConfirm"));
  EXPECT_TRUE(wait_until([&] { return !fs::exists(chosen + "/engine.exe") &&
                                      preference(config, "installed_version").empty(); },
                         std::chrono::seconds(60)))
      << log();
  EXPECT_FALSE(fs::exists(chosen + "/maps/region_3.map"));
  EXPECT_FALSE(fs::exists(chosen + "/.quor_version"));
  EXPECT_EQ(read_file(chosen + "/screenshots/shot_0001.png"), "the player's screenshot");
  EXPECT_TRUE(fs::exists(chosen + "/setting.ini")) << "the player's settings stay";
  EXPECT_TRUE(wait_until(
      [&] {
        page = reader.read();
        return accessible(page, "btnPlay").value("name", std::string()) == "INSTALL" &&
               read_text(page, "cliVer") == "Not Installed";
      },
      std::chrono::seconds(30)))
      << page.dump();
  screenshot("player_uninstalled.png");

  ASSERT_EQ(::kill(window, SIGTERM), 0);
  const int code = wait_for_exit(window, std::chrono::seconds(20));
  if (code == -1) {
    ::kill(-window, SIGKILL);
    wait_for_exit(window, std::chrono::seconds(10));
  }
  EXPECT_EQ(code, 0) << log();
  if (game != 0) ::kill(game, SIGKILL);
}

// ---- One launcher per player, and the desktop around its window --------------------------------

// The player's desktop for a launcher started as a program: an X display, a session bus with
// the accessibility bus behind it, a home, and the demo realm served by nginx.
class PlayersDesktop {
 public:
  explicit PlayersDesktop(const std::string& name) : root_(name) {
    const ProcessOutput made = run_process(
        "/bin/bash", {std::string(QUOR_SOURCE_DIR) + "/scripts/demo_realm.sh", "build", build_dir(),
                      root_.path()});
    if (made.exit_code != 0) throw std::runtime_error(made.out + made.err);
    nginx_ = std::make_unique<NginxServer>(root_ / "service");
    bus_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{
        "/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
        "--address=unix:path=" + bus_socket()});
    wait_until([&] { return fs::exists(bus_socket()); }, std::chrono::seconds(30));
    const std::string runtime = root_ / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    fs::create_directories(data());
  }

  std::string bus_socket() const { return root_ / "session-bus"; }
  std::string bus_address() const { return "unix:path=" + bus_socket(); }
  std::string home() const { return root_ / "home"; }
  std::string data() const { return home() + "/.local/share/Quor"; }
  std::string config() const { return data() + "/launcher_config.json"; }
  std::string games() const { return home() + "/Games/OSMARIND"; }
  const TempDir& root() const { return root_; }
  const NginxServer& nginx() const { return *nginx_; }
  const XvfbDisplay& display() const { return display_; }
  std::vector<std::pair<std::string, std::string>> x() const {
    return {{"DISPLAY", display_.name()}};
  }
  ScreenReader reader() const {
    return ScreenReader({{"DISPLAY", display_.name()}, {"DBUS_SESSION_BUS_ADDRESS", bus_address()}});
  }
  // The preferences of a new account, naming the realm's addresses.
  void prefer(const std::string& patch_base_url) const {
    write_file(config(), Json{{"patch_base_url", patch_base_url},
                              {"status_url", nginx_->base_url() + "/api/status"}}
                             .dump(2));
  }
  // The environment a desktop starts the launcher with, plus `extra`.
  std::vector<std::string> session(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> entries = {
        "PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home(), "LANG=C.UTF-8",
        "DISPLAY=" + display_.name(), "DBUS_SESSION_BUS_ADDRESS=" + bus_address(),
        "XDG_RUNTIME_DIR=" + root_ / "runtime"};
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
  }
  // The same for a program the test runs to its end.
  std::vector<std::pair<std::string, std::string>> console() const {
    return {{"HOME", home()}, {"XDG_DATA_HOME", home() + "/.local/share"}};
  }

 private:
  XvfbDisplay display_;
  TempDir root_;
  std::unique_ptr<NginxServer> nginx_;
  std::unique_ptr<BackgroundProcess> bus_;
};

// The launcher's X windows titled as it titles them, by id.
std::vector<std::string> launcher_windows(const PlayersDesktop& desktop, bool visible_only) {
  std::vector<std::string> args = {"search"};
  if (visible_only) args.push_back("--onlyvisible");
  args.insert(args.end(), {"--name", "^OSMARIND Launcher$"});
  const ProcessOutput found = run_process("/usr/bin/xdotool", args, desktop.x());
  std::vector<std::string> ids;
  std::istringstream lines(found.out);
  for (std::string id; std::getline(lines, id);) ids.push_back(id);
  return ids;
}

// The top-level windows from the top of the stack down, as hexadecimal ids.
std::vector<std::string> stacking(const PlayersDesktop& desktop) {
  const ProcessOutput tree = run_process("/usr/bin/xwininfo", {"-root", "-children"}, desktop.x());
  std::vector<std::string> ids;
  std::istringstream lines(tree.out);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find("0x");
    if (at != std::string::npos && line.find(": (") != std::string::npos) {
      ids.push_back(line.substr(at, line.find(' ', at) - at));
    }
  }
  return ids;
}

std::string hex_id(const std::string& decimal) {
  std::ostringstream hex;
  hex << "0x" << std::hex << std::stoul(decimal);
  return hex.str();
}

// Whether window `a` is above window `b` (decimal ids, as xdotool gives them).
bool above(const PlayersDesktop& desktop, const std::string& a, const std::string& b) {
  const std::vector<std::string> order = stacking(desktop);
  const auto at_a = std::find(order.begin(), order.end(), hex_id(a));
  const auto at_b = std::find(order.begin(), order.end(), hex_id(b));
  return at_a != order.end() && at_b != order.end() && at_a < at_b;
}

void screenshot_of(const PlayersDesktop& desktop, const std::string& window, const std::string& name) {
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the last paint
  EXPECT_EQ(run_process("/usr/bin/import", {"-window", window, artifacts_dir() + "/" + name},
                        desktop.x())
                .exit_code,
            0)
      << name;
}

// A program started with start_program that a failing test leaves behind is killed with its
// process group when the test ends.
struct KillAtEnd {
  pid_t program;
  ~KillAtEnd() {
    if (program > 0 && ::kill(program, 0) == 0) {
      ::kill(-program, SIGKILL);
      ::waitpid(program, nullptr, 0);
    }
  }
};

// Ends a launcher started with start_program, as the desktop's session end would.
int stop_program(pid_t program) {
  ::kill(program, SIGTERM);
  const int code = wait_for_exit(program, std::chrono::seconds(20));
  if (code == -1) {
    ::kill(-program, SIGKILL);
    wait_for_exit(program, std::chrono::seconds(10));
  }
  return code;
}

// A second start of the launcher brings the open window to the front, from the taskbar or from
// behind another window, and ends at once with 0: one window, one game. The console modes run
// beside the window all the same.
TEST(LauncherWindow, ASecondStartRaisesTheOpenWindowAndEnds) {
  if (!build_trusts_the_development_key()) {
    GTEST_SKIP() << "this build trusts another release key than the demo realm's";
  }
  PlayersDesktop desktop("quor-second-start");
  desktop.prefer(desktop.nginx().base_url());
  const std::string launcher = QUOR_LAUNCHER_BINARY;
  const std::string base = desktop.nginx().base_url();
  const pid_t window = start_program({launcher}, desktop.session(), desktop.home(),
                                     desktop.root() / "first.log");
  ASSERT_GT(window, 0);
  const KillAtEnd window_goes{window};
  const auto log = [&] { return read_file(desktop.root() / "first.log"); };
  // The first start asks before it installs.
  const ScreenReader reader = desktop.reader();
  ASSERT_TRUE(wait_until([&] { return reader.press("btnInstall"); }, std::chrono::seconds(120)))
      << log();
  ASSERT_TRUE(wait_until([&] { return preference(desktop.config(), "installed_version") == "1.0.0"; },
                         std::chrono::seconds(180)))
      << log();
  std::vector<std::string> ids;
  ASSERT_TRUE(wait_until([&] { return (ids = launcher_windows(desktop, true)).size() == 1; },
                         std::chrono::seconds(60)));
  const std::string id = ids[0];
  Json page;
  // What's New, read first: behind it a screen reader finds nothing.
  EXPECT_TRUE(wait_until([&] {
    reader.press("btnModalAck");
    return play_ready(page = reader.read());
  }, std::chrono::seconds(60))) << page.dump();  // What's New, read

  // The console modes beside the window, in the same data folder: checks, a bench run, the
  // self-test and the self-update's swap all run to their end.
  const ProcessOutput verify =
      run_process(launcher, {"--verify-only", base, desktop.games()}, desktop.console());
  EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
  EXPECT_NE(verify.out.find("[VERIFY_ONLY] ok=1 intact=1"), std::string::npos) << verify.out;
  const ProcessOutput bench =
      run_process(launcher, {"--bench-verify", base, desktop.games()}, desktop.console());
  EXPECT_EQ(bench.exit_code, 0) << bench.out << bench.err;
  EXPECT_EQ(bench.out.rfind("[BENCH_VERIFY] ok=1 up_to_date=1", 0), 0u) << bench.out;
  const ProcessOutput self_test = run_process(
      launcher, {"--verify-self-test", base, desktop.root() / "self-test"}, desktop.console());
  EXPECT_EQ(self_test.exit_code, 0) << self_test.out << self_test.err;
  write_file(desktop.root() / "swap/new", "the new launcher");
  write_file(desktop.root() / "swap/old", "the old launcher");
  const ProcessOutput swap = run_process(
      launcher, {"--apply-update", "0", desktop.root() / "swap/new", desktop.root() / "swap/old",
                 "--no-relaunch"},
      desktop.console());
  EXPECT_EQ(swap.exit_code, 0) << swap.err;
  EXPECT_EQ(read_file(desktop.root() / "swap/old"), "the new launcher");

  // Minimised (without a window manager: taken off the screen), a start from the menu brings it
  // back and ends; its activation token goes to the window.
  run_process("/usr/bin/xdotool", {"windowunmap", id}, desktop.x());
  ASSERT_TRUE(wait_until([&] { return launcher_windows(desktop, true).empty(); },
                         std::chrono::seconds(30)));
  const pid_t second =
      start_program({launcher}, desktop.session({"DESKTOP_STARTUP_ID=menu/Quor_Launcher/7-0-host_TIME5"}),
                    desktop.home(), desktop.root() / "second.log");
  const KillAtEnd second_goes{second};
  EXPECT_EQ(wait_for_exit(second, std::chrono::seconds(60)), 0) << read_file(desktop.root() / "second.log");
  EXPECT_EQ(read_file(desktop.root() / "second.log"),
            "OSMARIND Launcher is already open: its window was brought to the front.\n");
  EXPECT_TRUE(wait_until([&] { return launcher_windows(desktop, true) == ids; },
                         std::chrono::seconds(30)))
      << "the first window did not come back";
  const ProcessOutput startup_id =
      run_process("/usr/bin/xprop", {"-id", id, "_NET_STARTUP_ID"}, desktop.x());
  EXPECT_NE(startup_id.out.find("\"menu/Quor_Launcher/7-0-host_TIME5\""), std::string::npos)
      << startup_id.out;
  screenshot_of(desktop, id, "second_start_raised.png");

  // Behind another window, the start brings it on top.
  BackgroundProcess cover({"/usr/bin/env", "DISPLAY=" + desktop.display().name(),
                           "/usr/bin/xmessage", "-name", "cover", "-geometry", "700x420+250+150",
                           "Another program's window, over the launcher"});
  std::string cover_id;
  ASSERT_TRUE(wait_until(
      [&] {
        const ProcessOutput found = run_process(
            "/usr/bin/xdotool", {"search", "--onlyvisible", "--classname", "cover"}, desktop.x());
        cover_id = found.out.substr(0, found.out.find('\n'));
        return !cover_id.empty();
      },
      std::chrono::seconds(30)));
  ASSERT_TRUE(wait_until([&] { return above(desktop, cover_id, id); }, std::chrono::seconds(30)));
  screenshot_of(desktop, "root", "second_start_covered.png");
  const pid_t third = start_program({launcher}, desktop.session(), desktop.home(),
                                    desktop.root() / "third.log");
  const KillAtEnd third_goes{third};
  EXPECT_EQ(wait_for_exit(third, std::chrono::seconds(60)), 0) << read_file(desktop.root() / "third.log");
  EXPECT_TRUE(wait_until([&] { return above(desktop, id, cover_id); }, std::chrono::seconds(30)))
      << "the launcher stayed behind the other window";
  screenshot_of(desktop, "root", "second_start_on_top.png");
  cover.stop();

  // PLAY starts the game; a start meanwhile opens no second launcher and no second game.
  const std::string game_program = fs::canonical(desktop.games()).string() + "/engine.exe";
  ASSERT_TRUE(reader.press("btnPlay"));
  pid_t game = 0;
  EXPECT_TRUE(wait_until([&] { return (game = process_running(game_program)) != 0; },
                         std::chrono::seconds(20)))
      << "PLAY started no game";
  struct GameGoes {
    const pid_t& game;
    ~GameGoes() {
      if (game != 0) ::kill(game, SIGKILL);
    }
  } game_goes{game};
  const pid_t fourth = start_program({launcher}, desktop.session(), desktop.home(),
                                     desktop.root() / "fourth.log");
  const KillAtEnd fourth_goes{fourth};
  EXPECT_EQ(wait_for_exit(fourth, std::chrono::seconds(60)), 0);
  int games = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code error;
    games += fs::read_symlink(entry.path() / "exe", error).string() == game_program ? 1 : 0;
  }
  EXPECT_EQ(games, 1);
  EXPECT_EQ(launcher_windows(desktop, false).size(), 1u) << "one launcher window";

  EXPECT_EQ(stop_program(window), 0) << log();
  // Once it has ended, a start is the launcher's window again.
  const pid_t after = start_program({launcher}, desktop.session(), desktop.home(),
                                    desktop.root() / "after.log");
  const KillAtEnd after_goes{after};
  EXPECT_TRUE(wait_until([&] { return launcher_windows(desktop, true).size() == 1; },
                         std::chrono::seconds(60)))
      << read_file(desktop.root() / "after.log");
  EXPECT_EQ(stop_program(after), 0);
}

// The desktop's own services as the test's stand-in plays them (desktop_services.py): what they
// were told, one JSON object per line.
std::vector<Json> desktop_record(const std::string& path) {
  std::vector<Json> entries;
  if (!fs::exists(path)) return entries;
  std::istringstream lines(read_file(path));
  for (std::string line; std::getline(lines, line);) {
    try {
      entries.push_back(Json::parse(line));
    } catch (const std::exception&) {
    }
  }
  return entries;
}

std::vector<Json> told(const std::vector<Json>& record, const char* kind) {
  std::vector<Json> found;
  for (const Json& entry : record) {
    if (entry.is_object() && entry.contains(kind) && entry.at(kind).is_object()) {
      found.push_back(entry.at(kind));
    }
  }
  return found;
}

// An install the player left minimised ends with the desktop's notification, and the dock showed
// its download meanwhile; choosing the notification brings the window back. A repair the player
// watches is not notified; one done while minimised is.
TEST(LauncherWindow, AnInstallFinishedWhileMinimisedIsNotifiedAndTheDockShowsItsDownload) {
  if (!build_trusts_the_development_key()) {
    GTEST_SKIP() << "this build trusts another release key than the demo realm's";
  }
  PlayersDesktop desktop("quor-notified");
  // The chunks wait at a gate until the window is minimised.
  HoldingProxy proxy(desktop.nginx().port(), [](const std::string& path) {
    return path.find("/chunks/") != std::string::npos;
  });
  desktop.prefer(proxy.base_url());
  const std::string record = desktop.root() / "desktop.jsonl";
  BackgroundProcess services({"/usr/bin/env", "DBUS_SESSION_BUS_ADDRESS=" + desktop.bus_address(),
                              "/usr/bin/python3",
                              std::string(QUOR_SOURCE_DIR) + "/tests/integration/desktop_services.py",
                              "serve", record});
  ASSERT_TRUE(wait_until([&] { return !desktop_record(record).empty(); }, std::chrono::seconds(30)))
      << "the stand-in notification service did not start";
  ASSERT_TRUE(desktop_record(record)[0].value("ready", false));

  const std::string launcher = QUOR_LAUNCHER_BINARY;
  const pid_t window = start_program({launcher}, desktop.session(), desktop.home(),
                                     desktop.root() / "launcher.log");
  ASSERT_GT(window, 0);
  const KillAtEnd window_goes{window};
  const auto log = [&] { return read_file(desktop.root() / "launcher.log"); };
  // The first start asks before it installs.
  ASSERT_TRUE(wait_until([&] { return desktop.reader().press("btnInstall"); },
                         std::chrono::seconds(120)))
      << log();
  ASSERT_TRUE(proxy.wait_until_holding()) << "the install never asked for a chunk: " << log();
  std::vector<std::string> ids;
  ASSERT_TRUE(wait_until([&] { return (ids = launcher_windows(desktop, true)).size() == 1; },
                         std::chrono::seconds(60)));
  const std::string id = ids[0];
  // Minimised, as the launcher itself sees it (the screen reader reads the same state).
  run_process("/usr/bin/xdotool", {"windowunmap", id}, desktop.x());
  const auto iconified = [&] {
    return run_process("/usr/bin/python3",
                       {std::string(QUOR_SOURCE_DIR) + "/tests/integration/desktop_services.py",
                        "iconified", "Quor_Launcher"},
                       {{"DISPLAY", desktop.display().name()},
                        {"DBUS_SESSION_BUS_ADDRESS", desktop.bus_address()}},
                       "", 60000)
               .exit_code == 0;
  };
  ASSERT_TRUE(wait_until(iconified, std::chrono::seconds(60)));
  desktop.reader().read();  // one more round trip through the window's loop
  proxy.open_gate();

  ASSERT_TRUE(wait_until([&] { return preference(desktop.config(), "installed_version") == "1.0.0"; },
                         std::chrono::seconds(180)))
      << log();
  std::vector<Json> notices;
  EXPECT_TRUE(wait_until([&] { return !(notices = told(desktop_record(record), "notify")).empty(); },
                         std::chrono::seconds(30)))
      << "no notification";
  ASSERT_EQ(notices.size(), 1u);
  const Json notice = notices[0];
  EXPECT_EQ(notice.value("app_name", ""), "OSMARIND Launcher");
  EXPECT_EQ(notice.value("app_icon", ""), "quor-launcher");
  EXPECT_EQ(notice.value("summary", ""), "OSMARIND is ready to play");
  EXPECT_EQ(notice.value("body", ""), "The game 1.0.0 is installed.");
  EXPECT_EQ(notice.at("hints").value("desktop-entry", ""), "quor-launcher");
  EXPECT_EQ(notice.at("actions"), Json::array({"default", "Open the launcher"}));

  // The dock: the download from its start to its end on the launcher's icon, then nothing.
  const std::vector<Json> dock = told(desktop_record(record), "launcher_entry");
  ASSERT_GE(dock.size(), 3u) << desktop_record(record).size();
  double last = -1;
  for (std::size_t i = 0; i + 1 < dock.size(); ++i) {
    EXPECT_EQ(dock[i].value("application", ""), "application://quor-launcher.desktop");
    EXPECT_TRUE(dock[i].at("properties").value("progress-visible", false)) << dock[i].dump();
    const double progress = dock[i].at("properties").value("progress", -1.0);
    EXPECT_GE(progress, last) << dock[i].dump();
    last = progress;
  }
  EXPECT_EQ(dock.front().at("properties").value("progress", -1.0), 0.0) << "held at the first chunk";
  EXPECT_EQ(last, 1.0);
  EXPECT_FALSE(dock.back().at("properties").value("progress-visible", true)) << dock.back().dump();

  // The player chooses the notification: the window comes back.
  std::ofstream(record + ".actions", std::ios::app)
      << notice.value("id", 0) << " default\n";
  EXPECT_TRUE(wait_until([&] { return launcher_windows(desktop, true) == ids; },
                         std::chrono::seconds(30)))
      << "choosing the notification left the window off the screen";
  screenshot_of(desktop, id, "notified_window_back.png");

  // A repair the player watches is not notified; the same repair while minimised is, after it.
  const ScreenReader reader = desktop.reader();
  Json page;
  // What's New, read first: behind it a screen reader finds nothing.
  EXPECT_TRUE(wait_until([&] {
    reader.press("btnModalAck");
    return play_ready(page = reader.read());
  }, std::chrono::seconds(60))) << page.dump();
  const std::string damaged = desktop.games() + "/maps/region_3.map";
  const std::string published = read_file(desktop.root() / "realm-client/maps/region_3.map");
  for (const bool minimised : {false, true}) {
    SCOPED_TRACE(minimised ? "minimised" : "watched");
    write_file(damaged, "damaged");
    if (minimised) {
      run_process("/usr/bin/xdotool", {"windowunmap", id}, desktop.x());
      ASSERT_TRUE(wait_until(iconified, std::chrono::seconds(60)));
      reader.read();
    }
    ASSERT_TRUE(reader.press("btnVerify"));
    EXPECT_TRUE(wait_until([&] { return read_file(damaged) == published; }, std::chrono::seconds(120)));
  }
  EXPECT_TRUE(wait_until([&] { return told(desktop_record(record), "notify").size() >= 2; },
                         std::chrono::seconds(30)));
  notices = told(desktop_record(record), "notify");
  ASSERT_EQ(notices.size(), 2u) << "the watched repair was notified too";
  EXPECT_EQ(notices[1].value("body", ""), "The game's damaged files are repaired.");
  EXPECT_EQ(notices[1].value("replaces_id", 0), notice.value("id", 0)) << "it takes the old one's place";

  EXPECT_EQ(stop_program(window), 0) << log();
}

// ---- Pause and resume, a lost service ridden out, and a SECURITY ERROR, as a player meets them ---

// The demo realm (signed with the test key) served by nginx, a launcher window forked from this
// process that trusts it, the desktop's session bus for a screen reader, and the player's
// preferences: a game folder, the realm's addresses and a download limit, so that a download
// lasts long enough to be paused or cut.
class DockWindow {
 public:
  explicit DockWindow(const std::string& name)
      : root_(name), on_display_{{"DISPLAY", display_.name()}} {
    const ProcessOutput made = run_process(
        "/bin/bash", {std::string(QUOR_SOURCE_DIR) + "/scripts/demo_realm.sh", "build", build_dir(),
                      root_.path(), test_key_pair().private_key_file});
    if (made.exit_code != 0) throw std::runtime_error("demo realm: " + made.out + made.err);
    nginx_ = std::make_unique<NginxServer>(root_ / "service");
    bus_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{
        "/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
        "--address=unix:path=" + root_ / "session-bus"});
    wait_until([&] { return fs::exists(root_ / "session-bus"); }, std::chrono::seconds(30));
    session_ = {{"DISPLAY", display_.name()},
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + root_ / "session-bus"}};
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + root_ / "session-bus").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    setenv("QUOR_PAGE_HOST_MODULE", (build_dir() + "/quor_page_host_gtk.so").c_str(), 1);
    fs::create_directories(root_ / "data/Quor");
  }
  ~DockWindow() {
    stop();
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  NginxServer& nginx() { return *nginx_; }
  const std::string& path() const { return root_.path(); }
  std::string client() const { return root_ / "Games/OSMARIND"; }
  std::string config() const { return root_ / "data/Quor/launcher_config.json"; }
  std::string realm_file(const std::string& rel) const { return root_ / ("realm-client/" + rel); }

  void write_preferences(std::uint64_t limit_kib, const std::string& installed = "") {
    Json prefs = {{"client_dir", client()},
                  {"patch_base_url", nginx_->base_url()},
                  {"status_url", nginx_->base_url() + "/api/status"},
                  {"auto_patch", true},
                  {"download_limit_kib", limit_kib}};
    if (!installed.empty()) prefs["installed_version"] = installed;
    write_file(config(), prefs.dump(2));
  }

  void start(const std::function<void()>& with_state = {}) {
    app::reset_app_state();
    launcher_ = start_launcher_window(root_ / "state-ms", root_ / "probe.json", with_state);
    if (launcher_ <= 0) throw std::runtime_error("the launcher did not start");
  }
  void stop() {
    if (launcher_ <= 0) return;
    ::kill(launcher_, SIGTERM);
    if (wait_for_exit(launcher_, std::chrono::seconds(20)) == -1) {
      ::kill(-launcher_, SIGKILL);
      wait_for_exit(launcher_, std::chrono::seconds(10));
    }
    launcher_ = 0;
  }

  Json page() const { return probe(root_ / "probe.json"); }
  Json dock() const {
    const Json answer = page();
    return answer.is_object() && answer.contains("dock") ? answer.at("dock") : Json::object();
  }
  bool shows(const std::function<bool(const Json& dock, const Json& page)>& condition,
             std::chrono::seconds limit = std::chrono::seconds(120)) const {
    return wait_until([&] { return condition(dock(), page()); }, limit);
  }
  std::string installed() const { return preference(config(), "installed_version"); }

  // What a screen reader finds, and a reader's "activate" on a button.
  Json read() const {
    const ProcessOutput out = run_process("/usr/bin/python3", {reader_script(), "dump", "Quor_Launcher"},
                                          session_, "", 60000);
    try {
      return out.exit_code == 0 ? Json::parse(out.out) : Json::array();
    } catch (const std::exception&) {
      return Json::array();
    }
  }
  bool activate(const std::string& id) const {
    return run_process("/usr/bin/python3", {reader_script(), "press", "Quor_Launcher", id}, session_,
                       "", 60000).exit_code == 0;
  }
  // The player moves the keyboard focus to the button and presses a key on it.
  bool press_key(const std::string& id, const std::string& key) const {
    if (run_process("/usr/bin/python3", {reader_script(), "focus", "Quor_Launcher", id}, session_,
                    "", 60000).exit_code != 0) {
      return false;
    }
    return run_process("/usr/bin/xdotool", {"windowfocus", "--sync", window(), "key", key},
                       on_display_).exit_code == 0;
  }

  // A key pressed where the keyboard focus is.
  bool key(const std::string& key) const {
    return run_process("/usr/bin/xdotool", {"windowfocus", "--sync", window(), "key", key},
                       on_display_).exit_code == 0;
  }

  void screenshot(const std::string& name) const {
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the last paint
    EXPECT_EQ(run_process("/usr/bin/import", {"-window", window(), artifacts_dir() + "/" + name},
                          on_display_).exit_code, 0) << name;
  }

  // A first start asks before it installs: the player presses Install.
  void accept_install() const {
    EXPECT_TRUE(wait_until([&] { return activate("btnInstall"); }, std::chrono::seconds(120)))
        << page().dump();
  }

  // What's New opens over the page once the realm's notes arrive: the player reads it and goes on.
  void dismiss_whats_new() const {
    const auto open = [&] {
      const Json answer = page();
      return answer.is_object() && answer.value("whats_new", false);
    };
    if (wait_until(open, std::chrono::seconds(60))) {
      EXPECT_TRUE(activate("btnModalAck"));
      wait_until([&] { return !open(); }, std::chrono::seconds(30));
    }
  }

  // Requests for the game's files, the patch service's part of the log (not the status row's).
  int patch_requests() const { return nginx_->log_lines_outside("/api/"); }

 private:
  static std::string reader_script() {
    return std::string(QUOR_SOURCE_DIR) + "/tests/integration/accessible_window.py";
  }
  std::string window() const {
    const ProcessOutput found =
        run_process("/usr/bin/xdotool", {"search", "--name", "^OSMARIND Launcher$"}, on_display_);
    return found.out.substr(0, found.out.find('\n'));
  }

  XvfbDisplay display_;
  TempDir root_;
  std::vector<std::pair<std::string, std::string>> on_display_;
  std::vector<std::pair<std::string, std::string>> session_;
  std::unique_ptr<NginxServer> nginx_;
  std::unique_ptr<BackgroundProcess> bus_;
  patch::testing::ScopedServiceSettings settings_{test_service_settings()};
  pid_t launcher_ = 0;
};

// The figures of the dock's "... 12.3 / 39.7 MiB" label; false when it has none.
bool label_bytes(const std::string& label, double& got, std::string& whole) {
  static const std::regex bytes(": ([0-9]+\\.[0-9]) / ([0-9]+\\.[0-9] [MG]iB)");
  std::smatch match;
  if (!std::regex_search(label, match, bytes)) return false;
  got = std::stod(match[1]);
  whole = match[2];
  return true;
}

// Readings of the dock, ten a second, on a thread of their own.
class DockRecorder {
 public:
  explicit DockRecorder(const DockWindow& window) : thread_([this, &window] {
    while (!stop_.load()) {
      const Json dock = window.dock();
      if (dock.contains("fill")) {
        const std::lock_guard<std::mutex> lock(mutex_);
        readings_.push_back(dock);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }) {}
  ~DockRecorder() {
    stop_ = true;
    thread_.join();
  }
  std::vector<Json> readings() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return readings_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Json> readings_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(LauncherWindow, APausedInstallStopsTheDownloadAndResumesWhereItStopped) {
  DockWindow window("quor-window-pause");
  window.write_preferences(2048);  // 39.7 MiB: some twenty seconds
  window.start();
  window.accept_install();
  ASSERT_TRUE(window.shows([](const Json& dock, const Json&) {
    return dock.value("pause", false) && dock.value("fill", 0.0) >= 40;
  })) << window.page().dump();
  window.screenshot("window_downloading.png");

  // The player presses Pause from the keyboard.
  ASSERT_TRUE(window.press_key("btnPause", "space"));
  const Clock::time_point paused_at = Clock::now();
  DockRecorder recorder(window);
  ASSERT_TRUE(window.shows([](const Json& dock, const Json&) {
    return dock.value("resume", false) &&
           dock.value("label", std::string()).rfind("Install paused: ", 0) == 0;
  }, std::chrono::seconds(30))) << window.page().dump();
  const Json paused = window.page();
  EXPECT_EQ(probed(paused, "play_label"), "PAUSED");
  EXPECT_FALSE(paused.value("play_enabled", true));
  EXPECT_EQ(paused.at("dock").at("advice"), "") << "a pause is no failure";
  window.screenshot("window_paused.png");

  // Three seconds after the key nginx serves the launcher nothing more.
  std::this_thread::sleep_until(paused_at + std::chrono::seconds(3));
  const int served = window.patch_requests();
  const unsigned long long bytes = window.nginx().body_bytes_sent();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(window.patch_requests(), served) << "requests answered after the pause";
  EXPECT_EQ(installed_version(window.config()), "") << "nothing was installed meanwhile";
  const Json reader = window.read();
  EXPECT_EQ(read_text(reader, "phaseLabel").rfind("Install paused: ", 0), 0u) << reader.dump();
  EXPECT_EQ(accessible(reader, "btnResume").value("name", std::string()), "RESUME");

  // Resume, as a screen reader's user does it: the install completes, and the bar and the bytes
  // never went back from the pause on.
  ASSERT_TRUE(window.activate("btnResume"));
  EXPECT_TRUE(wait_until([&] { return window.installed() == "1.0.0"; }, std::chrono::seconds(180)));
  EXPECT_TRUE(window.shows([](const Json&, const Json& page) {
    return probed(page, "play_label") == "PLAY" && page.value("play_enabled", false);
  }));
  for (const char* path : {"engine.exe", "maps/region_3.map", "sound/effect_40.ogg"}) {
    EXPECT_EQ(read_file(window.client() + "/" + path), read_file(window.realm_file(path))) << path;
  }
  const std::vector<Json> readings = recorder.readings();
  ASSERT_GT(readings.size(), 10u);
  double last_fill = 0, last_got = 0;
  std::string whole;
  int counted = 0;
  for (const Json& reading : readings) {
    const double fill = reading.value("fill", 0.0);
    EXPECT_GE(fill, last_fill) << "the bar went back: " << reading.dump();
    last_fill = std::max(last_fill, fill);
    double got = 0;
    std::string of;
    if (!label_bytes(reading.value("label", std::string()), got, of)) continue;
    ++counted;
    if (whole.empty()) whole = of;
    EXPECT_EQ(of, whole) << "the whole changed: " << reading.dump();
    EXPECT_GE(got, last_got) << "the bytes went back: " << reading.dump();
    last_got = std::max(last_got, got);
  }
  EXPECT_GT(counted, 0);
  std::printf("[ WINDOW   ] paused at %.1f%% of the bar after %llu bytes served; nginx quiet 3 s "
              "later; resumed to the end in %zu readings, never going back\n",
              paused.at("dock").value("fill", 0.0), bytes, readings.size());
}

TEST(LauncherWindow, AServiceThatGoesDownMidUpdateIsTriedAgainByItselfOnceItIsBack) {
  DockWindow window("quor-window-retry");
  // The game is installed (release 1.0.0); the realm then publishes 1.1.0, which changes eight
  // maps of about 1.2 MiB each and leaves every other file as it is.
  const std::string client = window.client();
  {
    const patch::SyncResult installed =
        patch::sync_client(client, "", window.nginx().base_url(), false, false, {}, {}, nullptr);
    ASSERT_TRUE(installed.ok) << installed.error;
  }
  std::vector<std::string> changed;
  for (int i = 1; i <= 8; ++i) {
    const std::string path = "maps/region_" + std::to_string(i) + ".map";
    std::string content = read_file(window.realm_file(path));
    for (std::size_t at = 0; at < content.size(); at += 4096) content[at] = static_cast<char>(~content[at]);
    write_file(window.realm_file(path), content);
    changed.push_back(path);
  }
  const ProcessOutput published = run_process(
      QUOR_PUBLISH_BINARY, {"build", "--key", test_key_pair().private_key_file, "--client",
                            window.path() + "/realm-client", "--out", window.path() + "/service",
                            "--previous", window.path() + "/service", "--game-version", "1.1.0",
                            "--chunk-size", "262144", "--no-deltas"});
  ASSERT_EQ(published.exit_code, 0) << published.out << published.err;
  // Through chunks, not deltas of a few KiB: 9.6 MiB of changed maps, ten seconds or so, long
  // enough to take the service down in the middle.
  window.write_preferences(1024, "1.0.0");

  // Every file of the game the launcher opens to read, outside its staging folder.
  const std::string reads_log = window.path() + "/reads.log";
  window.start([client, reads_log] {
    platform::testing::set_io_hook([client, reads_log](platform::testing::IoOperation operation,
                                                       const std::string& path) {
      if (operation == platform::testing::IoOperation::open_for_read &&
          path.rfind(client + "/", 0) == 0 && path.find("/.quor_staging") == std::string::npos) {
        const int log = ::open(reads_log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        const std::string line = path.substr(client.size() + 1) + "\n";
        if (log >= 0) {
          (void)!::write(log, line.data(), line.size());
          ::close(log);
        }
      }
      return 0;
    });
  });
  window.dismiss_whats_new();
  ASSERT_TRUE(window.shows([](const Json& dock, const Json&) {
    return dock.value("label", std::string()).rfind("Downloading update: ", 0) == 0 &&
           dock.value("fill", 0.0) >= 35;
  })) << window.page().dump();

  // The service goes down mid-download.
  window.nginx().stop_serving();
  const Clock::time_point cut_at = Clock::now();
  ASSERT_TRUE(window.shows([](const Json& dock, const Json&) {
    return dock.value("advice", std::string()).find("The launcher tries again in") != std::string::npos;
  }, std::chrono::seconds(60))) << window.page().dump();
  const Json failed = window.page();
  const std::string headline = failed.at("dock").at("label");
  EXPECT_TRUE(headline == "The patch service cannot be reached." ||
              headline == "The download was cut off.") << headline;
  EXPECT_NE(failed.at("dock").value("detail", std::string()).find("Chunk download failed"),
            std::string::npos) << "the launcher's own words stay below it";
  EXPECT_TRUE(failed.at("dock").value("retry_now", false));
  EXPECT_EQ(probed(failed, "play_label"), "PLAY (LOCAL)");
  const Json reader = window.read();
  EXPECT_EQ(read_text(reader, "phaseLabel"), headline);
  EXPECT_EQ(read_text(reader, "failureAdvice").find("winerr"), std::string::npos);
  EXPECT_NE(accessible(reader, "btnRetryNow"), nullptr);
  window.screenshot("window_retrying.png");
  ::truncate(reads_log.c_str(), 0);

  // Back ten seconds later; nobody presses anything.
  std::this_thread::sleep_until(cut_at + std::chrono::seconds(10));
  window.nginx().serve_again();
  const Clock::time_point back_at = Clock::now();
  EXPECT_TRUE(wait_until([&] { return window.installed() == "1.1.0"; }, std::chrono::seconds(180)))
      << window.page().dump();
  const double back_to_done = ms_since(back_at) / 1000.0;
  EXPECT_TRUE(window.shows([](const Json&, const Json& page) {
    return probed(page, "play_label") == "PLAY" && page.value("play_enabled", false);
  }));
  for (const std::string& path : changed) {
    EXPECT_EQ(read_file(client + "/" + path), read_file(window.realm_file(path))) << path;
  }
  // The retry read the maps it repairs, and none of the files it found intact.
  std::istringstream lines(read_file(reads_log));
  std::string line;
  int intact = 0, repaired = 0;
  while (std::getline(lines, line)) {
    const bool is_changed = std::find(changed.begin(), changed.end(), line) != changed.end();
    const bool launcher_record = line.rfind(".quor_", 0) == 0;  // the version marker and such
    (is_changed ? repaired : intact) += launcher_record ? 0 : 1;
    EXPECT_TRUE(is_changed || launcher_record) << "read again: " << line;
  }
  std::printf("[ WINDOW   ] service back after 10 s, update done %.1f s later without a key; the "
              "retry opened %d times the files it repairs and %d times the others\n",
              back_to_done, repaired, intact);
}

TEST(LauncherWindow, ASecurityErrorBlocksPlayAndIsNeverTriedAgain) {
  DockWindow window("quor-window-security");
  window.write_preferences(0);
  window.start();
  window.accept_install();
  ASSERT_TRUE(wait_until([&] { return window.installed() == "1.0.0"; }, std::chrono::seconds(180)));
  ASSERT_TRUE(window.shows([](const Json& dock, const Json& page) {
    return probed(page, "play_label") == "PLAY" && dock.value("badge", std::string()) == "Ready to Launch";
  }));
  window.dismiss_whats_new();

  // The realm's release is tampered with; the player asks for a check from the keyboard.
  write_file(window.path() + "/service/release.json.sig", std::string(128, '0') + "\n");
  ASSERT_TRUE(window.press_key("btnVerify", "Return"));
  ASSERT_TRUE(window.shows([](const Json&, const Json& page) {
    return probed(page, "play_label") == "BLOCKED";
  }, std::chrono::seconds(60))) << window.page().dump();
  const Json blocked = window.page();
  EXPECT_FALSE(blocked.value("play_enabled", true));
  EXPECT_EQ(blocked.at("dock").at("label"),
            "SECURITY ERROR: the realm's update failed the launcher's security check.");
  EXPECT_FALSE(blocked.at("dock").value("retry_now", true));
  EXPECT_EQ(blocked.at("dock").at("advice").get<std::string>().find("tries again"), std::string::npos);
  const Json reader = window.read();
  for (const Json& object : reader) {
    const std::string text = object.value("text", std::string()) + object.value("name", std::string());
    EXPECT_EQ(text.find("Ready to Launch"), std::string::npos) << object.dump();
    EXPECT_EQ(text.find("ready to play"), std::string::npos) << object.dump();
  }
  EXPECT_EQ(read_text(reader, "deltaBadge"), "Security Error");
  window.screenshot("window_security_error.png");

  // Longer than the first wait of a retried failure, with the realm's status online all along:
  // release.json is never asked for again.
  const int asked = window.nginx().request_count("/release.json");
  std::this_thread::sleep_for(std::chrono::seconds(8));
  EXPECT_EQ(window.nginx().request_count("/release.json"), asked);
  EXPECT_EQ(probed(window.page(), "play_label"), "BLOCKED");
}

// The desktop's text size is the font resolution GTK reads: Xft.dpi, GNOME's text scaling factor
// through the settings daemon, or GDK_DPI_SCALE, which a session without either sets here.
class DesktopTextSize {
 public:
  explicit DesktopTextSize(const std::string& scale) { setenv("GDK_DPI_SCALE", scale.c_str(), 1); }
  ~DesktopTextSize() { unsetenv("GDK_DPI_SCALE"); }
};

std::string focused(const Json& page) { return page.is_object() ? page.value("focus", "") : ""; }
std::string dialog(const Json& page) { return page.is_object() ? page.value("dialog", "") : ""; }

TEST(LauncherWindow, DialogsAnswerTheKeysAndLargerDesktopTextKeepsTheLayout) {
  for (const std::string scale : {"1", "1.5", "2"}) {
    SCOPED_TRACE("text scale " + scale);
    const DesktopTextSize text_size(scale);
    DockWindow window("quor-window-keys");
    window.write_preferences(0);
    window.start();

    // The first install asks with the focus on Install; the view keeps the window's own pixels
    // and the page enlarges its letters by the desktop's text size.
    ASSERT_TRUE(window.shows([](const Json&, const Json& page) {
      return dialog(page) == "installModal" && focused(page) == "btnInstall";
    })) << window.page().dump();
    const Json asked = window.page();
    EXPECT_EQ(asked.at("view"), Json::array({1040, 640}));
    EXPECT_DOUBLE_EQ(asked.value("text_scale", 0.0), std::stod(scale));
    window.screenshot("window_text_" + scale + "_install_question.png");

    if (scale == "1") {
      // Escape is Not Now: the question goes and nothing is downloaded.
      ASSERT_TRUE(window.key("Escape"));
      EXPECT_TRUE(window.shows([](const Json&, const Json& page) { return dialog(page).empty(); }))
          << window.page().dump();
      std::this_thread::sleep_for(std::chrono::seconds(2));
      EXPECT_EQ(window.nginx().request_count("/chunks/"), 0);
      // INSTALL asks again, and the focus goes back to it once the question is answered.
      ASSERT_TRUE(window.press_key("btnPlay", "Return"));
      ASSERT_TRUE(window.shows([](const Json&, const Json& page) {
        return dialog(page) == "installModal" && focused(page) == "btnInstall";
      })) << window.page().dump();
      // Tab goes round the question's own buttons only.
      for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(window.key("Tab"));
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        const std::string at = focused(window.page());
        EXPECT_TRUE(at == "btnInstallChange" || at == "btnInstallLater" || at == "btnInstall")
            << "Tab " << i + 1 << " reached " << at;
      }
      // Four presses went round once and on to Change…, the first: Shift+Tab goes round backwards.
      ASSERT_TRUE(window.key("shift+Tab"));
      ASSERT_TRUE(window.shows([](const Json&, const Json& page) {
        return focused(page) == "btnInstall";
      }, std::chrono::seconds(30))) << window.page().dump();
    }

    // Enter answers with the default, Install, wherever the focus is inside the question but on
    // another of its buttons.
    ASSERT_TRUE(window.press_key("btnInstall", "Return"));
    ASSERT_TRUE(wait_until([&] { return !window.installed().empty(); }, std::chrono::seconds(180)))
        << window.page().dump();

    // What's New then takes the focus; Tab stays inside, Escape closes it as read.
    ASSERT_TRUE(window.shows([](const Json&, const Json& page) {
      return page.value("whats_new", false) && focused(page) == "btnModalAck";
    })) << window.page().dump();
    window.screenshot("window_text_" + scale + "_whats_new.png");
    if (scale == "1") {
      for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(window.key("Tab"));
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        const std::string at = focused(window.page());
        EXPECT_TRUE(at == "modalList" || at == "btnModalAck") << "Tab " << i + 1 << " reached " << at;
      }
      ASSERT_TRUE(window.key("Escape"));
    } else {
      ASSERT_TRUE(window.key("Return"));
    }
    EXPECT_TRUE(window.shows([](const Json& dock, const Json& page) {
      return !page.value("whats_new", true) && page.value("play_label", "") == "PLAY" &&
             dock.value("label", "").size() > 0;
    })) << window.page().dump();
    EXPECT_FALSE(preference(window.config(), "last_seen_changelog").empty())
        << "What's New closed as read";
    window.screenshot("window_text_" + scale + "_home.png");
    window.stop();
  }
}

}  // namespace
}  // namespace quor::test
