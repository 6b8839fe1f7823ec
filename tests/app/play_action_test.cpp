// PLAY as the window handles it: the launcher steps aside (minimised or closed), watches the game
// for five seconds, and comes back with an explanation when the game ends early.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/page_dispatcher.h"
#include "platform/platform.h"
#include "support/recording_page_host.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using quor::test::InstalledPageHost;
using quor::test::read_file;
using quor::test::RecordingPageHost;
using quor::test::TempDir;
using quor::test::write_file;

namespace quor::app {
namespace {

class PlayActionTest : public ::testing::Test {
 protected:
  PlayActionTest() {
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    fs::create_directories(client_);
    AppState& state = app_state();
    const std::lock_guard<std::mutex> lock(state.config_mutex);
    state.launcher_config.client_dir = client_;
    state.launcher_config.auto_patch = false;
  }

  void install_game(const std::string& settings) {
    fs::remove(client_ + "/engine.exe");  // a game left running keeps its own copy
    write_file(client_ + "/engine.exe", read_file(QUOR_DEMO_GAME_BINARY));
    write_file(client_ + "/demo_game.ini", "window=0\n" + settings);
  }
  void set_close_on_launch(bool close) {
    AppState& state = app_state();
    const std::lock_guard<std::mutex> lock(state.config_mutex);
    state.launcher_config.close_on_launch = close;
  }
  void play() {
    host_.post_page_message(R"({"action":"play"})");
    while (host_.run_pending() > 0) {
    }
  }
  // The watcher's end, as shut-down would wait for it; then what it posted.
  void wait_for_watcher() {
    if (app_state().game_thread.joinable()) app_state().game_thread.join();
    while (host_.run_pending() > 0) {
    }
  }
  std::vector<std::string> toasts() const {
    std::vector<std::string> texts;
    for (const Json& event : host_.events_of_type("toast")) texts.push_back(event.at("text"));
    return texts;
  }

  TempDir root_;
  const std::string client_ = root_ / "client";
  RecordingPageHost host_;
  InstalledPageHost installed_{host_};
};

TEST_F(PlayActionTest, WhatThePlayerSeesOfTheGamesFirstSeconds) {
  struct Case {
    const char* settings;
    std::vector<std::string> toasts;
    int restores;
  };
  const Case cases[] = {
      {"exit_code=1\nexit_after_ms=1000\n",
       {"Game exited early (code 0x00000001) \u2014 click Verify & Repair or check logs."}, 1},
      {"exit_code=0\nexit_after_ms=1000\n", {}, 0},
      {"exit_code=1\nexit_after_ms=6000\n", {}, 0},
      {"signal=6\nexit_after_ms=200\n",
       {"Game exited early (code 0x00000086) \u2014 click Verify & Repair or check logs."}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    const int minimised = host_.minimises();
    const int restored = host_.restores();
    const std::size_t toasted = toasts().size();
    install_game(c.settings);
    play();
    EXPECT_EQ(host_.minimises(), minimised + 1) << "the launcher steps aside for the game";
    EXPECT_EQ(host_.closes_posted(), 0);
    wait_for_watcher();
    const std::vector<std::string> all = toasts();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(toasted), all.end()),
              c.toasts);
    EXPECT_EQ(host_.restores(), restored + c.restores);
  }
}

TEST_F(PlayActionTest, CloseOnLaunchClosesTheLauncherAndWatchesNothing) {
  install_game("exit_code=1\nexit_after_ms=1000\n");
  set_close_on_launch(true);
  play();
  EXPECT_EQ(host_.closes_posted(), 1);
  EXPECT_EQ(host_.minimises(), 0);
  EXPECT_FALSE(app_state().game_thread.joinable()) << "no watcher runs";
  EXPECT_TRUE(toasts().empty());
}

TEST_F(PlayActionTest, AMissingGameIsAToastAndTheWindowStays) {
  play();
  EXPECT_EQ(toasts(), std::vector<std::string>{"Game executable not found in client folder."});
  EXPECT_EQ(host_.minimises() + host_.closes_posted(), 0);
  EXPECT_FALSE(app_state().game_thread.joinable());
}

// The games running from the client folder, as the system lists them.
std::vector<std::uint32_t> games_running(const std::string& client) {
  const std::string program = fs::canonical(client).string() + "/engine.exe";
  std::vector<std::uint32_t> pids;
  for (const auto& process : platform::list_processes()) {
    if (process.executable == program) pids.push_back(process.pid);
  }
  return pids;
}

TEST_F(PlayActionTest, OneGameAtATimeAndAQuickSeriesOfClicksNeverWaits) {
  // A game that runs until it is ended; the watch of its first five seconds is long over before
  // the clicks that follow would find it, were they to wait for it.
  install_game("exit_code=0\nexit_after_ms=600000\n");
  play();
  ASSERT_EQ(games_running(client_).size(), 1u);
  // Each click is answered while the game runs. A click that waited for the game's watcher would
  // hold the window until the game ends: the clicks get a bound, past which the game is ended
  // so that the test fails instead of hanging.
  std::future<void> clicks = std::async(std::launch::async, [this] {
    for (int click = 0; click < 4; ++click) play();
  });
  const bool answered = clicks.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  const std::vector<std::uint32_t> games = games_running(client_);
  while (clicks.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
    for (const std::uint32_t game : games_running(client_)) ::kill(static_cast<pid_t>(game), SIGKILL);
  }
  EXPECT_TRUE(answered) << "the window waited for the running game";
  EXPECT_EQ(games.size(), 1u) << "a second copy of the game was started";
  EXPECT_EQ(toasts(), std::vector<std::string>(4, "The game is already running."));
  EXPECT_EQ(host_.minimises(), 1);

  // Once the game has ended (here within its first seconds, which says so), PLAY starts it again.
  for (const std::uint32_t game : games) ::kill(static_cast<pid_t>(game), SIGTERM);
  ASSERT_TRUE(host_.wait_until([] { return !app_state().game_running.load(); }));
  install_game("exit_code=0\nexit_after_ms=0\n");
  play();
  wait_for_watcher();
  EXPECT_EQ(host_.minimises(), 2);
  ASSERT_EQ(toasts().size(), 5u);
  EXPECT_EQ(toasts().back(),
            "Game exited early (code 0x0000008F) \u2014 click Verify & Repair or check logs.");
}

TEST_F(PlayActionTest, ShutDownStopsTheWatcherWithoutAToast) {
  install_game("exit_code=1\nexit_after_ms=3000\n");
  play();
  app_state().shutting_down = true;
  wait_for_watcher();
  EXPECT_TRUE(toasts().empty());
  EXPECT_EQ(host_.restores(), 0);
}

}  // namespace
}  // namespace quor::app
