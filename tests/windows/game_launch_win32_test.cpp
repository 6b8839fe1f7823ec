// PLAY's launch and watch on the Windows edition: a 64-bit stand-in engine.exe started directly
// (no Wine) in the client folder, its early exit explained from its whole exit code.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "game/game_launch.h"
#include "support/temp_dir.h"

namespace quor::game {
namespace {

const std::string kDllNotFound =
    "Game exited early (0xC0000135) \u2014 please install Microsoft VC++ x86 Redistributable.";

TEST(Win32GameLaunch, EarlyExitsAreExplainedFromTheWholeCode) {
  struct Case {
    const char* stand_in;
    std::string text;  // what the watch ends with; empty: nothing to show
  };
  const Case cases[] = {
      {"dll_missing", kDllNotFound},
      {"code_one",
       "Game exited early (code 0x00000001) \u2014 click Verify & Repair or check logs."},
      {"clean_exit", ""},
      {"code_one_late", ""},  // still running when the five seconds are over
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stand_in);
    test::TempDir dir;
    test::write_file(dir / "client/engine.exe",
                     test::read_file(std::string(QUOR_PE_STAND_IN_DIR) + "/" + c.stand_in + ".exe"));
    GameLaunchRequest request;
    request.client_dir = dir / "client";
    request.output_log = dir / "game_output.log";
    GameLaunchResult launch = start_game(request);
    ASSERT_EQ(launch.toast, "");
    EXPECT_FALSE(launch.game.under_wine);
    EXPECT_EQ(launch.game.kind, ExecutableKind::windows_x64);
    const std::atomic<bool> stop{false};
    EXPECT_EQ(watch_game(launch.game, stop), c.text);
  }
}

TEST(Win32GameLaunch, AMissingOrBrokenEngineIsToldNotStarted) {
  test::TempDir dir;
  GameLaunchRequest request;
  request.client_dir = dir / "client";
  test::write_file(dir / "client/readme.txt", "no game here");
  EXPECT_EQ(start_game(request).toast, "Game executable not found in client folder.");
  // Not a program Windows can start: its own error number (193, ERROR_BAD_EXE_FORMAT).
  test::write_file(dir / "client/engine.exe", "not a program");
  EXPECT_EQ(start_game(request).toast, "Launch failed (winerr=193)");
}

}  // namespace
}  // namespace quor::game
