// The window mode from start-up to shut-down on a recording page host: what it asks of the
// window, the first sync on the page's "ready", the error dialog of a failed view, closing during
// a run, and a start without a display.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "app/window_mode.h"
#include "game/game_settings.h"
#include "support/process_runner.h"
#include "support/realm_fixture.h"
#include "support/recording_page_host.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using quor::test::borrow_host;
using quor::test::read_file;
using quor::test::Realm;
using quor::test::RecordingPageHost;
using quor::test::write_file;

namespace quor::app {
namespace {

// A realm, and preferences in its data folder that name its client folder and service.
class WindowModeTest : public ::testing::Test {
 protected:
  WindowModeTest() {
    // The state outlives a test: an earlier window mode leaves shutting_down set, and with it no
    // run would start. So it is reset both here and in the destructor.
    reset_app_state();
    fs::create_directories(quor_data());
    // Differs from the published file, so a run has something to replace. The tests tell a
    // finished run from a cancelled one by comparing this file with the source.
    write_file(realm_.client("engine.exe"), "not yet the published one");
    game::GameSettings settings;
    settings.width = 1600;
    game::write_game_settings(realm_.client_dir(), settings);
    write_file(config_file(), Json({{"client_dir", realm_.client_dir()},
                                    {"patch_base_url", realm_.base_url()},
                                    {"auto_patch", true}})
                                  .dump(2));
  }
  ~WindowModeTest() override {
    // A test that stops at a failed ASSERT may not have joined the thread, and destroying a
    // joinable std::thread ends the program. The join also comes before the reset, so the window
    // mode no longer uses the state then.
    if (ui_thread_.joinable()) ui_thread_.join();
    reset_app_state();
  }

  std::string quor_data() const { return realm_.data_dir() + "/Quor"; }
  std::string config_file() const { return quor_data() + "/launcher_config.json"; }

  // The window mode on a thread of its own, which becomes the UI thread.
  void start_window_mode() {
    ui_thread_ = std::thread([this] {
      // The window mode gets an owning pointer, but the host itself stays with the fixture, so the
      // tests can still question it after the window is destroyed.
      exit_code_ = run_window_mode([this](std::string&) { return borrow_host(host_); });
    });
    // Messages are posted only after the window has opened.
    ASSERT_TRUE(host_.wait_until([this] { return host_.opened(); }));
  }
  // The window must close by itself; if it does not, the test closes it so as to fail, not hang.
  int wait_for_exit() {
    const bool closed = host_.wait_until([this] { return host_.destroyed(); });
    if (!closed) host_.post_close();
    // The join also makes exit_code_ readable without a lock, as the UI thread wrote it before it
    // ended.
    ui_thread_.join();
    EXPECT_TRUE(closed) << "the window did not close by itself";
    return exit_code_;
  }
  // An empty phase matches every event of the type. Events without a phase are read as having an
  // empty one, so they never match a named phase.
  bool has_event(const std::string& type, const std::string& phase = "") const {
    for (const Json& event : host_.events_of_type(type)) {
      if (phase.empty() || event.value("phase", "") == phase) return true;
    }
    return false;
  }

  Realm realm_{test::small_client(), "3.0.1"};
  RecordingPageHost host_;
  std::thread ui_thread_;
  // Differs from the 0 and 1 that the window mode returns in these tests, so a value never set is
  // noticed.
  int exit_code_ = -1;
};

TEST_F(WindowModeTest, TheWindowShowsThePageSyncsOnReadyAndShutsDownWhenClosed) {
  start_window_mode();
  const platform::PageWindowOptions options = host_.options();
  EXPECT_EQ(options.title, "OSMARIND Launcher");
  EXPECT_EQ(options.width, 1040);
  EXPECT_EQ(options.height, 640);
  EXPECT_EQ(options.user_data_folder, quor_data() + "/WebView");
  EXPECT_EQ(options.page_html, read_file(std::string(QUOR_SOURCE_DIR) + "/resources/launcher.html"));
  EXPECT_EQ(options.icon_png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  // The window starts in the colour the page is drawn on, whatever that colour becomes.
  const std::regex page_colour(R"(--bg: #([0-9a-fA-F]{6});)");
  std::smatch colour;
  ASSERT_TRUE(std::regex_search(options.page_html, colour, page_colour));
  EXPECT_EQ(options.background_rgb, std::stoul(colour[1].str(), nullptr, 16));

  host_.post_page_message(R"({"action":"ready"})");
  ASSERT_TRUE(host_.wait_until([this] {
    return has_event("telemetry", "ready") && !app_state().sync_running.load();
  })) << "the automatic run ends well";
  const std::vector<Json> states = host_.events_of_type("state");
  ASSERT_EQ(states.size(), 1u);
  const Json& state = states[0];
  EXPECT_EQ(state.at("prefs").at("client_dir"), realm_.client_dir());
  EXPECT_EQ(state.at("game").at("width"), 1600) << "the game settings were read at start-up";

  // The player makes the desktop's text larger while the window is open: the page hears it.
  host_.set_text_scale(1.75);
  ASSERT_TRUE(host_.wait_until([this] {
    const std::vector<Json> scales = host_.events_of_type("textScale");
    return !scales.empty() && scales.back().at("scale") == 1.75;
  })) << "the page is told the new text size";

  host_.post_page_message(R"({"action":"close"})");
  EXPECT_EQ(wait_for_exit(), 0);
  EXPECT_EQ(host_.view_releases(), 1);
  EXPECT_TRUE(app_state().shutting_down.load());
  EXPECT_EQ(app_state().page_host.load(), nullptr);
  EXPECT_FALSE(app_state().sync_thread.joinable());
  EXPECT_EQ(Json::parse(read_file(config_file())).at("installed_version"), "3.0.1");
  EXPECT_EQ(read_file(realm_.client("engine.exe")), read_file(realm_.source("engine.exe")));
}

// A second start of the launcher while the window is open brings that window to the front with
// its activation token and ends with 0, having touched nothing (not even what a self-update left
// in the data folder); once the window has closed, a start is the window mode again.
TEST_F(WindowModeTest, ASecondStartHandsOverToTheOpenWindowAndTouchesNothing) {
  start_window_mode();
  const std::string staged = quor_data() + "/Quor_Launcher.staged";
  write_file(staged, "a launcher being swapped in");
  const std::string config_before = read_file(config_file());
  const std::vector<std::pair<std::string, std::string>> session = {
      {"XDG_DATA_HOME", realm_.data_dir()},
      {"HOME", realm_.data_dir()},
      {"DESKTOP_STARTUP_ID", "launcher-menu/Quor_Launcher/1-2-host_TIME99"}};
  const test::ProcessOutput second = test::run_process(QUOR_LAUNCHER_BINARY, {}, session, "", 60000);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.err,
            "OSMARIND Launcher is already open: its window was brought to the front.\n");
  EXPECT_EQ(host_.raises(),
            std::vector<std::string>{"launcher-menu/Quor_Launcher/1-2-host_TIME99"});
  EXPECT_EQ(read_file(staged), "a launcher being swapped in");
  EXPECT_EQ(read_file(config_file()), config_before);

  host_.post_page_message(R"({"action":"close"})");
  EXPECT_EQ(wait_for_exit(), 0);
  const test::ProcessOutput after = test::run_process(QUOR_LAUNCHER_BINARY, {}, session, "", 60000);
  EXPECT_EQ(after.exit_code, 1) << "no display here: the window mode ran";
  EXPECT_NE(after.err.find("cannot open its window"), std::string::npos) << after.err;
  EXPECT_FALSE(fs::exists(staged)) << "a start that opens the window clears what was left";
}

TEST_F(WindowModeTest, AViewThatCannotBeCreatedIsExplainedAndTheLauncherEndsNormally) {
  host_.set_ready_on_open(false);
  start_window_mode();
  // The dialog shows the stage and the code, the latter as eight hex digits. The third text is not
  // part of the expected message.
  host_.post_view_failure({"Environment", 0x80070002u, "no web process"});
  EXPECT_EQ(wait_for_exit(), 0);
  ASSERT_EQ(host_.dialogs().size(), 1u);
  EXPECT_EQ(host_.dialogs()[0].caption, "OSMARIND Launcher - WebKitGTK Required");
  EXPECT_EQ(host_.dialogs()[0].text,
            "OSMARIND Launcher could not initialize WebKitGTK (Environment, code=0x80070002).\n\n"
            "Please install or repair WebKitGTK (on Debian: libwebkit2gtk-4.1-0) and launch "
            "again.");
  // The launcher posts the close itself after the dialog; the test does not ask for it.
  EXPECT_EQ(host_.closes_posted(), 1);
  EXPECT_EQ(host_.view_releases(), 1);
}

TEST_F(WindowModeTest, ClosingDuringARunStopsItBeforeTheLauncherEnds) {
  host_.hold_wakeups();  // the run stops at its first event
  start_window_mode();
  host_.post_page_message(R"({"action":"ready"})");
  // A held wake-up shows that the run has begun and is waiting at its first event, so the close
  // surely falls within a run.
  ASSERT_TRUE(host_.wait_until([this] { return host_.held_wakeups() >= 1; }));
  host_.post_close();
  // The order matters: if the wake-ups were released before the flag is set, the run could go on
  // and finish instead of being cancelled.
  ASSERT_TRUE(host_.wait_until([] { return app_state().shutting_down.load(); }));
  host_.release_wakeups();
  EXPECT_EQ(wait_for_exit(), 0);
  EXPECT_FALSE(app_state().sync_running.load()) << "the run ended before shut-down finished";
  EXPECT_EQ(Json::parse(read_file(config_file())).count("installed_version"), 0u)
      << "a cancelled run records nothing";
  // The old file is still in place, so the run stopped before replacing it.
  EXPECT_NE(read_file(realm_.client("engine.exe")), read_file(realm_.source("engine.exe")));
}

TEST_F(WindowModeTest, WithoutADisplayTheLauncherSaysSoAndEnds) {
  struct Case {
    const char* name;
    bool stale_is_folder;
  };
  // Each start also removes what a finished self-update left behind, a file or an empty folder.
  for (const Case& c : {Case{"stale file", false}, Case{"stale empty folder", true}}) {
    // Both cases use the same path, so the second one also relies on the first start having
    // removed its file.
    const std::string stale = quor_data() + "/Quor_Launcher.staged";
    if (c.stale_is_folder) {
      fs::create_directories(stale);
    } else {
      write_file(stale, "old launcher");
    }
    ::testing::internal::CaptureStderr();
    // A null host with the reason in the string is how the factory reports failure. No window is
    // opened, so the call returns on the test thread and needs no UI thread.
    const int code = run_window_mode([](std::string& error) {
      error = "No display: neither DISPLAY nor WAYLAND_DISPLAY is set";
      return std::unique_ptr<platform::PageHost>();
    });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 1) << c.name;
    EXPECT_EQ(err,
              "OSMARIND Launcher cannot open its window: No display: neither DISPLAY nor "
              "WAYLAND_DISPLAY is set\n")
        << c.name;
    // The clean-up happens even though the window never opens.
    EXPECT_FALSE(fs::exists(stale)) << c.name;
  }
}

// A host whose window cannot be made says why, as a start without a display does: no dialog (there
// is no window to own one) and no word of the web view, which never had a window to live in.
TEST_F(WindowModeTest, AWindowThatCannotBeMadeIsReportedAsSuchNotAsAViewFailure) {
  RecordingPageHost no_window(true, false);
  ::testing::internal::CaptureStderr();
  const int code = run_window_mode([&](std::string&) { return borrow_host(no_window); });
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err, std::string("OSMARIND Launcher cannot open its window: ") +
                     RecordingPageHost::kNoWindow + "\n");
  EXPECT_TRUE(no_window.dialogs().empty());
  EXPECT_EQ(app_state().page_host.load(), nullptr);
}

}  // namespace
}  // namespace quor::app
