// PLAY as the window handles it: the launcher steps aside (minimised or closed), watches the game
// for five seconds, and comes back with an explanation when the game ends early.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/page_dispatcher.h"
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

TEST_F(PlayActionTest, ASecondPlayWaitsForTheFirstWatcherThenWatchesAgain) {
  install_game("exit_code=2\nexit_after_ms=300\n");
  play();
  play();
  wait_for_watcher();
  EXPECT_EQ(host_.minimises(), 2);
  EXPECT_EQ(toasts().size(), 2u) << "each start was watched";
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
