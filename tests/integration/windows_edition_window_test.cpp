// The Windows launcher's window under Wine, on a private X display. No WebView2 runtime can be
// installed here: without one, the launcher shows the box that names the failed step and ends
// when it is dismissed (a real key press on the real box); without a display there is no window
// to show a box in, and the launcher says so; with a stand-in for the runtime placed
// beside it (tests/windows/stand_in_webview2), the whole window mode runs against a served realm:
// the page's messages go in through the stand-in, and the scripts the launcher runs in the page
// come out in its record.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/json.h"
#include "support/client_fixture.h"
#include "support/holding_proxy.h"
#include "support/process_runner.h"
#include "support/temp_dir.h"
#include "support/windows_launcher.h"
#include "support/xvfb_display.h"

namespace quor::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kBoxCaption = "OSMARIND Launcher - WebView2 Required";

std::string windows_build() { return fs::path(QUOR_WINDOWS_LAUNCHER_BINARY).parent_path(); }
std::string real_loader() { return windows_build() + "/WebView2Loader.dll"; }
std::string stand_in_loader() {
  return windows_build() + "/tests/stand_in_webview2/WebView2Loader.dll";
}

// A prefix of these tests' own: windows need Wine's desktop on the test's X display, which a
// prefix whose server other tests started without a display would not give them.
std::string window_prefix() { return std::string(QUOR_WINDOWS_WINE_PREFIX) + "-window"; }

std::string prefix_data_dir() {
  return window_prefix() + "/drive_c/users/" + wine_user_name() + "/AppData/Local/Quor";
}

// Lines of the stand-in's record: what, then the detail (escapes undone).
std::vector<std::pair<std::string, std::string>> record_of(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> lines;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::string detail;
    for (std::size_t i = tab + 1; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        const char c = line[++i];
        detail += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
      } else {
        detail += line[i];
      }
    }
    lines.emplace_back(line.substr(0, tab), detail);
  }
  return lines;
}

// The host events the launcher ran in the page, in order: window.onHostEvent(<event>).
std::vector<Json> host_events(const std::string& record) {
  std::vector<Json> events;
  for (const auto& [what, detail] : record_of(record)) {
    if (what != "execute-script") continue;
    // window.onHostEvent && window.onHostEvent(<event>);
    const std::string call = "window.onHostEvent(";
    const auto open = detail.find(call);
    const auto close = detail.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    Json event;
    std::string error;
    const std::string text = detail.substr(open + call.size(), close - open - call.size());
    if (parse_json(text, event, error)) events.push_back(event);
  }
  return events;
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

const std::vector<std::pair<std::string, std::string>>& prefix_environment() {
  static const std::vector<std::pair<std::string, std::string>> environment = {
      {"WINEPREFIX", window_prefix()}, {"WINEDEBUG", "-all"}, {"WINEDLLOVERRIDES", "mscoree,mshtml="}};
  return environment;
}

class WindowsWindowTest : public ::testing::Test {
 protected:
  // One display for every test: Wine's server keeps the desktop of the display it was started
  // on for a few seconds after its last program, so a display per test would leave the next one
  // a desktop on a display that is gone.
  static void SetUpTestSuite() {
    display_ = new XvfbDisplay();
    std::vector<std::pair<std::string, std::string>> environment = prefix_environment();
    environment.emplace_back("DISPLAY", display_->name());
    run_process("/usr/bin/wineserver", {"-k"}, environment);
    // A new prefix is made by the first program Wine runs in it, which takes a while and prints
    // what it did: done once, before any launcher, on this display.
    run_process(kWine64, {"wineboot", "--init"}, environment, "", 300000);
  }
  static void TearDownTestSuite() {
    run_process("/usr/bin/wineserver", {"-k"}, prefix_environment());
    delete display_;
    display_ = nullptr;
  }
  void SetUp() override { fs::remove_all(prefix_data_dir()); }

  // A folder holding a copy of the launcher and, unless `loader` is empty, that file as its
  // WebView2Loader.dll.
  std::string install(const std::string& loader) {
    const std::string folder = work_ / "launcher";
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::copy_file(QUOR_WINDOWS_LAUNCHER_BINARY, folder + "/Quor_Launcher.exe");
    if (!loader.empty()) fs::copy_file(loader, folder + "/WebView2Loader.dll");
    return folder + "/Quor_Launcher.exe";
  }

  // Starts the launcher without arguments (its window mode) on this test's display; the result
  // arrives in `output` once it has ended.
  std::thread start(const std::string& launcher, ProcessOutput& output,
                    std::vector<std::pair<std::string, std::string>> extra = {}) {
    extra.insert(extra.end(), prefix_environment().begin(), prefix_environment().end());
    extra.emplace_back("DISPLAY", display_->name());
    return std::thread([launcher, extra, &output] {
      output = run_process(kWine64, {launcher}, extra, fs::path(launcher).parent_path(), 180000);
    });
  }

  // The X window whose name is `name`, once it shows; empty when it did not within a minute.
  std::string find_window(const std::string& name) {
    std::string id;
    wait_until(
        [&] {
          const ProcessOutput found = run_process("/usr/bin/xdotool", {"search", "--name", name},
                                                  {{"DISPLAY", display_->name()}});
          std::istringstream ids(found.out);
          return static_cast<bool>(ids >> id);
        },
        std::chrono::seconds(60));
    return id;
  }

  void press_return_in(const std::string& window) {
    run_process("/usr/bin/xdotool", {"windowactivate", "--sync", window},
                {{"DISPLAY", display_->name()}});
    run_process("/usr/bin/xdotool", {"key", "--window", window, "Return"},
                {{"DISPLAY", display_->name()}});
  }

  // What the display shows, into the Linux build's artifacts folder.
  void screenshot(const std::string& name) {
    const std::string artifacts = fs::path(QUOR_LAUNCHER_BINARY).parent_path() / "artifacts";
    fs::create_directories(artifacts);
    run_process("/usr/bin/import", {"-window", "root", artifacts + "/" + name},
                {{"DISPLAY", display_->name()}});
  }

  static XvfbDisplay* display_;
  TempDir work_{"quor-win-window"};
};

XvfbDisplay* WindowsWindowTest::display_ = nullptr;

// No runtime, no loader, or a step of the creation failing: the box names the step and the
// HRESULT, and dismissing it with a key press ends the launcher with exit code 0, nothing left
// running. (Wine's loader, finding no runtime, fails at once with 0x80070002.)
TEST_F(WindowsWindowTest, AViewThatCannotBeMadeIsExplainedAndTheLauncherEnds) {
  struct Case {
    const char* name;
    std::string loader;
    const char* failing_step;  // for the stand-in
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no runtime", real_loader(), "", "(CreateEnvironment, HRESULT=0x80070002)"},
      {"no loader beside the launcher", "", "", "(CreateEnvironment, HRESULT=0x8007007E)"},
      {"the environment fails", stand_in_loader(), "Environment",
       "(Environment, HRESULT=0x80070002)"},
      {"the controller fails", stand_in_loader(), "Controller",
       "(Controller, HRESULT=0x8007000E)"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string launcher = install(c.loader);
    ProcessOutput output;
    std::thread run = start(launcher, output, {{"QUOR_STAND_IN_WEBVIEW_FAIL", c.failing_step}});
    const std::string box = find_window(kBoxCaption);
    if (!box.empty()) {
      screenshot("windows_view_failure_" + std::to_string(i + 1) + ".png");
      press_return_in(box);
    }
    run.join();
    ASSERT_FALSE(box.empty()) << "no box showed; the launcher said: " << output.err;
    EXPECT_EQ(output.exit_code, 0) << output.err;
    EXPECT_NE(output.err.find("OSMARIND Launcher could not initialize Microsoft Edge WebView2 "
                              "Runtime " + c.text),
              std::string::npos)
        << output.err;
    const ProcessOutput left = run_process("/usr/bin/pgrep", {"-f", launcher});
    EXPECT_EQ(left.out, "") << "nothing of the launcher runs on";
  }
}

// Without a display Wine can make no window at all: the launcher names the call that failed and
// its error code (Wine sets none), as the Linux launcher says it has no display, and ends with exit
// code 1; the web view is not blamed, since it never had a window to live in. Run in the prefix
// of the console tests, whose Wine server never had a display.
TEST_F(WindowsWindowTest, WithoutADisplayTheLauncherNamesTheFailedCallAndEnds) {
  const std::string launcher = install(real_loader());
  const ProcessOutput output = run_windows_program(launcher, {});
  EXPECT_EQ(output.exit_code, 1) << output.err;
  EXPECT_EQ(without_carriage_returns(output.err),
            "OSMARIND Launcher cannot open its window: CreateWindow failed with error 0 (the "
            "system gave no reason)\n");
}

// The whole window mode with a stand-in browser, against a served realm.
TEST_F(WindowsWindowTest, TheWindowModeRunsWithAStandInBrowser) {
  const std::vector<FixtureFile> files = {{"data/a.pak", 300000, 2}, {"readme.txt", 100, 3}};
  DevKeyRealm realm(files);
  fs::copy_file(windows_build() + "/pe/leave_mark.exe", realm.source("engine.exe"),
                fs::copy_options::overwrite_existing);
  realm.republish_source("1.0.1");
  const std::string client = work_ / "client";
  fs::create_directories(prefix_data_dir());
  {
    Json prefs = {{"client_dir", windows_path(client)},
                  {"patch_base_url", realm.base_url()},
                  {"status_url", realm.base_url() + "/api/status"},
                  {"auto_patch", true},
                  {"close_on_launch", false}};
    std::ofstream(prefix_data_dir() + "/launcher_config.json") << prefs.dump();
  }
  const std::string record = work_ / "record.txt";
  const std::string messages = work_ / "messages.txt";
  std::ofstream(messages) << R"({"action":"ready"})" << "\n";
  const auto post = [&](const std::string& message) {
    std::ofstream(messages, std::ios::app) << message << "\n";
  };

  const std::string launcher = install(stand_in_loader());
  ProcessOutput output;
  // The view is held back until the realm status the launcher polls at its start was asked for,
  // so that status is posted before there is a page to run it in, however slow the machine.
  const std::string gate = work_ / "view-may-come";
  std::thread run = start(launcher, output,
                          {{"QUOR_STAND_IN_WEBVIEW_LOG", windows_path(record)},
                           {"QUOR_STAND_IN_WEBVIEW_MESSAGES", windows_path(messages)},
                           {"QUOR_STAND_IN_WEBVIEW_GATE", windows_path(gate)}});
  wait_until([&] { return realm.requests("/api/status") > 0; }, std::chrono::seconds(120));
  // The status answer is posted right after the request; a moment for it to be queued.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::ofstream(gate) << "open";
  const auto phase_seen = [&](const std::string& phase) {
    for (const Json& event : host_events(record)) {
      if (event.value("type", "") == "telemetry" && event.value("phase", "") == phase) return true;
    }
    return false;
  };
  const auto last_event = [&](const std::string& type) {
    Json last;
    for (const Json& event : host_events(record)) {
      if (event.value("type", "") == type) last = event;
    }
    return last;
  };
  // The folder holds no game: the first start asks, and downloads nothing before the Install.
  const bool offered = wait_until([&] { return last_event("installOffer").is_object(); },
                                  std::chrono::seconds(120));
  const Json offer = last_event("installOffer");
  const int chunks_before_install = realm.requests("/chunks/");
  if (offered) post(Json({{"action", "installGame"}, {"folder", offer.at("folder")}}).dump());
  const bool synced = wait_until([&] { return phase_seen("ready") || phase_seen("error"); },
                                 std::chrono::seconds(120));
  screenshot("windows_window_stand_in.png");
  // The bounds the view was given last.
  const auto last_bounds = [&] {
    std::string bounds;
    for (const auto& [what, detail] : record_of(record)) {
      if (what == "bounds") bounds = detail;
    }
    return bounds;
  };
  const auto toast_with = [&](const std::string& text) {
    for (const Json& event : host_events(record)) {
      if (event.value("type", "") == "toast" &&
          event.value("text", "").find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  bool played = false;
  bool minimised = false;
  bool restored = false;
  if (synced) {
    post(R"({"action":"saveSettings","data":{"bgm":0,"fps_limit":144}})");
    wait_until([&] { return fs::exists(client + "/setting.ini"); }, std::chrono::seconds(30));
    // Minimised, the view gets the empty rectangle; the game failing at once (as a game missing
    // a DLL does) brings the window back with the whole rectangle and a word on why.
    post(R"({"action":"minimize"})");
    minimised = wait_until([&] { return last_bounds() == "0 0 0 0"; },
                           std::chrono::seconds(30));
    post(R"({"action":"play"})");
    played = wait_until([&] { return fs::exists(client + "/game_ran.txt"); },
                        std::chrono::seconds(60));
    restored = wait_until([&] { return toast_with("0xC0000135"); }, std::chrono::seconds(60)) &&
               wait_until([&] { return last_bounds() == "0 0 1040 640"; },
                          std::chrono::seconds(10));
  }
  // The system's folder dialog, answered as a player types a folder into it: the installed game
  // is moved to a folder it may go into once the player says Move, and the Windows folder is
  // refused with a word on why.
  const std::string chosen = work_ / "chosen";
  fs::create_directories(chosen);
  std::vector<bool> choices;
  Json question;
  if (synced) {
    for (const std::string& typed : {windows_path(chosen), std::string("C:\\windows")}) {
      post(R"({"action":"chooseClientFolder"})");
      const std::string dialog = find_window("^Choose the Game Folder$");
      if (dialog.empty()) break;
      std::this_thread::sleep_for(std::chrono::seconds(1));
      run_process("/usr/bin/xdotool", {"type", "--delay", "20", typed},
                  {{"DISPLAY", display_->name()}});
      run_process("/usr/bin/xdotool", {"key", "Return"}, {{"DISPLAY", display_->name()}});
      if (typed == windows_path(chosen)) {
        wait_until([&] { return last_event("moveQuestion").is_object(); },
                   std::chrono::seconds(30));
        question = last_event("moveQuestion");
        if (question.is_object()) {
          post(Json({{"action", "moveGame"}, {"from", question.at("from")},
                     {"to", question.at("to")}}).dump());
        }
      }
      choices.push_back(wait_until(
          [&] {
            return toast_with(typed == windows_path(chosen)
                                  ? "The game was moved to " + typed + "."
                                  : "it is one of the system's folders");
          },
          std::chrono::seconds(60)));
    }
  }
  post(R"({"action":"close"})");
  run.join();

  ASSERT_TRUE(offered) << output.err;
  EXPECT_EQ(offer.at("folder"), windows_path(client));
  EXPECT_EQ(offer.at("error"), "");
  EXPECT_EQ(chunks_before_install, 0) << "a chunk was served before Install";
  EXPECT_EQ(realm.nginx().body_bytes_sent_between("/chunks/", 0),
            offer.at("download_bytes").get<std::uint64_t>())
      << "the question told what the install downloaded";
  ASSERT_TRUE(synced) << output.err;
  EXPECT_EQ(output.exit_code, 0) << output.err;
  const auto lines = record_of(record);
  std::vector<std::string> steps;
  for (const auto& [what, detail] : lines) {
    if (what != "execute-script" && what != "post") steps.push_back(what + " " + detail);
  }
  const std::string data_folder = "C:\\users\\" + wine_user_name() + "\\AppData\\Local\\Quor\\WebView2";
  const std::vector<std::string> creation(steps.begin(), steps.begin() + std::min<std::size_t>(12, steps.size()));
  EXPECT_EQ(creation, (std::vector<std::string>{
                          "browser-folder none", "options none",
                          "create-environment " + data_folder, "environment-completed S_OK",
                          "create-controller parent=window", "controller-completed S_OK",
                          // The page's own colour until the page is drawn, not white.
                          "default-background-color 255 6 4 2",
                          "context-menus off", "dev-tools off", "status-bar off",
                          "bounds 0 0 1040 640", "add-web-message-received "}));
  EXPECT_EQ(steps.back(), "close ") << "the view is closed at shut-down";
  EXPECT_EQ(read_file(record + ".page.html"), read_file(std::string(QUOR_SOURCE_DIR) +
                                                         "/resources/launcher.html"))
      << "the page is resource 201, as published";

  // Every script runs after the page was given, the events queued before it included; the page's
  // "ready" is answered with "state", and the run's telemetry ends in "ready".
  std::size_t navigated = lines.size();
  std::size_t ready_posted = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].first == "navigate-to-string" && navigated == lines.size()) navigated = i;
    if (lines[i].first == "post" && lines[i].second == R"({"action":"ready"})") ready_posted = i;
    if (lines[i].first == "execute-script") {
      EXPECT_GT(i, navigated) << lines[i].second;
    }
  }
  bool state_after_ready = false;
  for (std::size_t i = ready_posted; i < lines.size(); ++i) {
    state_after_ready = state_after_ready ||
                        (lines[i].first == "execute-script" &&
                         lines[i].second.find(R"("type":"state")") != std::string::npos);
  }
  EXPECT_TRUE(state_after_ready);
  // The status posted before the view was made reaches the page as soon as there is one, before
  // anything the page does could have asked for it.
  bool status_before_ready = false;
  for (std::size_t i = navigated; i < ready_posted && i < lines.size(); ++i) {
    status_before_ready = status_before_ready ||
                          (lines[i].first == "execute-script" &&
                           lines[i].second.find(R"("type":"serverStatus")") != std::string::npos);
  }
  EXPECT_TRUE(status_before_ready) << "the status queued before the view waits for nothing else";
  EXPECT_TRUE(phase_seen("ready")) << "the automatic run ended without error";

  // The game was installed, then moved to the chosen folder with the player's settings.
  ASSERT_TRUE(question.is_object());
  EXPECT_EQ(question.at("same_disk"), true);
  EXPECT_FALSE(fs::exists(client)) << "the old folder went with the move";
  for (const FixtureFile& file : files) {
    EXPECT_EQ(read_file(chosen + "/" + file.path), read_file(realm.source(file.path))) << file.path;
  }
  EXPECT_EQ(read_file(chosen + "/engine.exe"), read_file(realm.source("engine.exe")));
  EXPECT_TRUE(fs::exists(chosen + "/game_ran.txt")) << "the game's own file moved along";
  const std::string settings = read_file(chosen + "/setting.ini");
  EXPECT_NE(settings.find("BGM=0"), std::string::npos) << settings;
  EXPECT_TRUE(played) << "PLAY started the game in the client folder";
  EXPECT_TRUE(minimised) << "minimising gives the view the empty rectangle";
  EXPECT_TRUE(restored) << "a game that fails at once brings the launcher back";
  std::size_t navigations = 0;
  for (const auto& [what, detail] : lines) navigations += what == "navigate-to-string";
  EXPECT_EQ(navigations, 1u) << "the page is loaded once, whatever the window went through";
  EXPECT_EQ(choices, (std::vector<bool>{true, true})) << "the folder dialog: taken, then refused";
  const std::string preferences = read_file(prefix_data_dir() + "/launcher_config.json");
  EXPECT_NE(preferences.find(Json(windows_path(chosen)).dump()), std::string::npos) << preferences;
}

// One launcher per player on Windows too: a second start brings the minimised window back and ends
// with 0 at once, and no second window is made. The stand-in draws nothing, so the window shows
// its own background: the page's colour, from the first frame.
TEST_F(WindowsWindowTest, ASecondStartBringsTheWindowBackAndEnds) {
  fs::create_directories(prefix_data_dir());
  {
    // Nothing answers here: the window's own run ends at once and changes nothing.
    const std::string dead = "http://127.0.0.1:1";
    Json prefs = {{"client_dir", windows_path(work_ / "client")},
                  {"patch_base_url", dead + "/patch"},
                  {"status_url", dead + "/api/status"},
                  {"auto_patch", true}};
    std::ofstream(prefix_data_dir() + "/launcher_config.json") << prefs.dump();
  }
  const std::string record = work_ / "record.txt";
  const std::string messages = work_ / "messages.txt";
  std::ofstream(messages) << R"({"action":"ready"})" << "\n";
  const std::string launcher = install(stand_in_loader());
  ProcessOutput first;
  std::thread run = start(launcher, first,
                          {{"QUOR_STAND_IN_WEBVIEW_LOG", windows_path(record)},
                           {"QUOR_STAND_IN_WEBVIEW_MESSAGES", windows_path(messages)}});
  const auto last_bounds = [&] {
    std::string bounds;
    for (const auto& [what, detail] : record_of(record)) {
      if (what == "bounds") bounds = detail;
    }
    return bounds;
  };
  const bool shown = wait_until([&] { return last_bounds() == "0 0 1040 640"; },
                                std::chrono::seconds(120));
  const std::string window = find_window("^OSMARIND Launcher$");
  std::string colour;
  if (!window.empty()) {
    const ProcessOutput pixel = run_process(
        "/usr/bin/import", {"-window", window, "-crop", "1x1+600+400", "-depth", "8", "txt:-"},
        {{"DISPLAY", display_->name()}});
    const auto hash = pixel.out.find("  #");
    colour = hash == std::string::npos ? pixel.out : pixel.out.substr(hash + 2, 7);
  }
  std::ofstream(messages, std::ios::app) << R"({"action":"minimize"})" << "\n";
  const bool minimised = wait_until([&] { return last_bounds() == "0 0 0 0"; },
                                    std::chrono::seconds(30));

  std::vector<std::pair<std::string, std::string>> environment = prefix_environment();
  environment.emplace_back("DISPLAY", display_->name());
  const ProcessOutput second = run_process(kWine64, {launcher}, environment,
                                           fs::path(launcher).parent_path(), 120000);
  const bool restored = wait_until([&] { return last_bounds() == "0 0 1040 640"; },
                                   std::chrono::seconds(30));
  screenshot("windows_second_start.png");
  const ProcessOutput windows = run_process("/usr/bin/xdotool", {"search", "--name", "^OSMARIND Launcher$"},
                                            {{"DISPLAY", display_->name()}});
  std::ofstream(messages, std::ios::app) << R"({"action":"close"})" << "\n";
  run.join();

  ASSERT_TRUE(shown) << first.err;
  EXPECT_EQ(colour, "#060402") << "the window's own background";
  EXPECT_TRUE(minimised);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(without_carriage_returns(second.err),
            "OSMARIND Launcher is already open: its window was brought to the front.\n");
  EXPECT_TRUE(restored) << "the first window stayed minimised";
  EXPECT_EQ(std::count(windows.out.begin(), windows.out.end(), '\n'), 1) << windows.out;
  EXPECT_EQ(first.exit_code, 0) << first.err;
  std::size_t navigations = 0;
  for (const auto& [what, detail] : record_of(record)) navigations += what == "navigate-to-string";
  EXPECT_EQ(navigations, 1u) << "the second start made no view";
}

// An install that finishes while the window is minimised shows the launcher's balloon in the
// notification area (its icon goes with the window), and the download is put on the taskbar's
// button: under Wine the test reads the shell's calls in Wine's own trace of them. (Which runs
// are told, and only while minimised, is the shared rule that window_test.cpp drives on Linux.)
TEST_F(WindowsWindowTest, AnInstallFinishedWhileMinimisedIsNotifiedByTheShell) {
  const std::vector<FixtureFile> files = {{"data/a.pak", 300000, 2}, {"readme.txt", 100, 3}};
  DevKeyRealm realm(files);
  HoldingProxy proxy(realm.port(), [](const std::string& path) {
    return path.find("/chunks/") != std::string::npos;
  });
  const std::string client = work_ / "client";
  fs::create_directories(prefix_data_dir());
  {
    Json prefs = {{"client_dir", windows_path(client)},
                  {"patch_base_url", proxy.base_url()},
                  {"status_url", realm.base_url() + "/api/status"},
                  {"auto_patch", true}};
    std::ofstream(prefix_data_dir() + "/launcher_config.json") << prefs.dump();
  }
  const std::string record = work_ / "record.txt";
  const std::string messages = work_ / "messages.txt";
  std::ofstream(messages) << R"({"action":"ready"})" << "\n";
  const std::string launcher = install(stand_in_loader());
  std::vector<std::pair<std::string, std::string>> environment = prefix_environment();
  environment.insert(environment.end(),
                     {{"DISPLAY", display_->name()},
                      {"WINEDEBUG", "-all,+systray,fixme+explorerframe"},
                      {"QUOR_STAND_IN_WEBVIEW_LOG", windows_path(record)},
                      {"QUOR_STAND_IN_WEBVIEW_MESSAGES", windows_path(messages)}});
  ProcessOutput output;
  std::thread run([&] {
    output = run_process(kWine64, {launcher}, environment, fs::path(launcher).parent_path(), 180000);
  });
  const auto last_bounds = [&] {
    std::string bounds;
    for (const auto& [what, detail] : record_of(record)) {
      if (what == "bounds") bounds = detail;
    }
    return bounds;
  };
  // The folder holds no game: the first start asks, and the player says Install.
  const auto offer = [&] {
    Json last;
    for (const Json& event : host_events(record)) {
      if (event.value("type", "") == "installOffer") last = event;
    }
    return last;
  };
  if (wait_until([&] { return offer().is_object(); }, std::chrono::seconds(120))) {
    std::ofstream(messages, std::ios::app)
        << Json({{"action", "installGame"}, {"folder", offer().at("folder")}}).dump() << "\n";
  }
  const bool holding = proxy.wait_until_holding();
  std::ofstream(messages, std::ios::app) << R"({"action":"minimize"})" << "\n";
  const bool minimised = wait_until([&] { return last_bounds() == "0 0 0 0"; },
                                    std::chrono::seconds(30));
  proxy.open_gate();
  const auto phase_seen = [&](const std::string& phase) {
    for (const Json& event : host_events(record)) {
      if (event.value("type", "") == "telemetry" && event.value("phase", "") == phase) return true;
    }
    return false;
  };
  const bool installed = wait_until([&] { return phase_seen("ready") || phase_seen("error"); },
                                    std::chrono::seconds(120));
  // The balloon's call has happened by the time the window is closed: it is posted before.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::ofstream(messages, std::ios::app) << R"({"action":"close"})" << "\n";
  run.join();

  ASSERT_TRUE(holding) << output.err.substr(0, 2000);
  EXPECT_TRUE(minimised);
  ASSERT_TRUE(installed);
  EXPECT_TRUE(phase_seen("ready"));
  EXPECT_EQ(output.exit_code, 0);
  EXPECT_EQ(read_file(client + "/data/a.pak"), read_file(realm.source("data/a.pak")));
  std::cout << "[ WINE     ] the shell's trace:\n";
  std::istringstream lines(output.err);
  std::vector<std::string> calls;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("systray") == std::string::npos && line.find("explorerframe") == std::string::npos) {
      continue;
    }
    std::cout << "  " << line.substr(0, 200) << "\n";
    for (const char* call : {"Shell_NotifyIconW dwMessage = 0,", "Shell_NotifyIconW dwMessage = 2,",
                             "SetProgressState", "SetProgressValue"}) {
      if (line.find(call) != std::string::npos) calls.push_back(call);
    }
  }
  // The balloon's icon added (NIM_ADD) and taken away with the window (NIM_DELETE); the taskbar's
  // progress shown (Wine reports each of its stubs once).
  EXPECT_EQ(calls, (std::vector<std::string>{"SetProgressState", "SetProgressValue",
                                             "Shell_NotifyIconW dwMessage = 0,",
                                             "Shell_NotifyIconW dwMessage = 2,"}));
}

}  // namespace
}  // namespace quor::test
