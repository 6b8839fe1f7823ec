// What the launcher tells the desktop around its window: the taskbar's progress of a run and
// the notification of a finished install or update, on a recording page host.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/desktop_attention.h"
#include "support/recording_page_host.h"

namespace quor::app {
namespace {

using test::InstalledPageHost;
using test::RecordingPageHost;

patch::TelemetryEvent progress(const char* phase, std::uint64_t got = 0, std::uint64_t want = 0) {
  patch::TelemetryEvent event;
  event.phase = phase;
  event.bytes_downloaded = got;
  event.bytes_download_total = want;
  return event;
}

TEST(TaskbarProgress, ShowsTheDownloadFullWhileApplyingAndNothingAtOtherSteps) {
  struct Case {
    patch::TelemetryEvent event;
    double fraction;
  };
  const Case cases[] = {
      {progress("checking"), -1},
      {progress("verifying"), -1},
      {progress("self_updating"), -1},
      {progress("downloading", 0, 0), -1},  // nothing to count yet
      {progress("downloading", 0, 400), 0.0},
      {progress("downloading", 100, 400), 0.25},
      {progress("downloading", 500, 400), 1.0},  // retried bytes never push it past the end
      {progress("applying", 0, 400), 1.0},
      {progress("ready", 400, 400), -1},
      {progress("error", 100, 400), -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(taskbar_fraction(c.event), c.fraction)
        << c.event.phase << " " << c.event.bytes_downloaded << "/" << c.event.bytes_download_total;
  }
}

TEST(TaskbarProgress, TellsTheDesktopOfShownOrHiddenAndOfMovesOfHalfAPerCent) {
  struct Case {
    double shown, next;
    bool changed;
  };
  const Case cases[] = {
      {-1, -1, false}, {-1, 0, true},        {0, -1, true},          {0.5, 0.5, false},
      {0.5, 0.504, false}, {0.5, 0.505, true}, {0.5, 0.495, true}, {0.2, 1.0, true},
      {0.998, 1.0, true}, {1.0, 1.0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(taskbar_progress_changed(c.shown, c.next), c.changed) << c.shown << " -> " << c.next;
  }
}

// A run's progress goes to the window's host a few times, not once per event, and the bar goes
// when the run is over, however it ended.
TEST(TaskbarProgress, ARunShowsItsDownloadAndLeavesNothingBehind) {
  RecordingPageHost host;
  InstalledPageHost installed(host);
  {
    TaskbarProgress taskbar;
    taskbar.show(progress("checking"));
    for (std::uint64_t got = 0; got <= 1000; ++got) taskbar.show(progress("downloading", got, 1000));
    taskbar.show(progress("applying"));
    // The run ends in an exception: the record goes out of scope without a clear().
  }
  const std::vector<double> shown = host.taskbar_progress();
  ASSERT_GE(shown.size(), 4u);
  EXPECT_LE(shown.size(), 210u) << "one update per half per cent at most";
  EXPECT_EQ(shown.front(), 0.0);
  EXPECT_EQ(shown[shown.size() - 2], 1.0);
  EXPECT_EQ(shown.back(), -1.0);
}

TEST(FinishedRunNotice, NamesWhatTheRunDidAndIsSilentWhenItDidNothing) {
  const auto result = [](bool ok, std::uint64_t updated, const char* version) {
    patch::SyncResult r;
    r.ok = ok;
    r.files_updated = updated;
    r.game_version = version;
    return r;
  };
  patch::SyncResult handed_over = result(true, 3, "1.0.1");
  handed_over.self_update_started = true;
  struct Case {
    const char* name;
    patch::SyncResult result;
    bool first_install;
    const char* before;
    const char* body;  // null: no notice
  };
  const Case cases[] = {
      {"first install", result(true, 40, "1.0.0"), true, "", "The game 1.0.0 is installed."},
      {"update", result(true, 3, "1.0.1"), false, "1.0.0", "The update to version 1.0.1 is installed."},
      {"repair", result(true, 1, "1.0.1"), false, "1.0.1", "The game's damaged files are repaired."},
      {"nothing to do", result(true, 0, "1.0.1"), false, "1.0.1", nullptr},
      {"failed", result(false, 2, "1.0.1"), false, "1.0.0", nullptr},
      {"self-update", handed_over, false, "1.0.0", nullptr},
  };
  for (const Case& c : cases) {
    const DesktopNotice notice = finished_run_notice(c.result, c.first_install, c.before);
    if (c.body == nullptr) {
      EXPECT_TRUE(notice.title.empty() && notice.body.empty()) << c.name << ": " << notice.body;
      continue;
    }
    EXPECT_EQ(notice.title, "OSMARIND is ready to play") << c.name;
    EXPECT_EQ(notice.body, c.body) << c.name;
  }
}

TEST(FinishedRunNotice, GoesToTheDesktopOnlyWhileTheWindowIsMinimised) {
  RecordingPageHost host;
  InstalledPageHost installed(host);
  patch::SyncResult installed_game;
  installed_game.ok = true;
  installed_game.files_updated = 5;
  installed_game.game_version = "2.0.0";
  tell_desktop_run_finished(installed_game, true, "");
  EXPECT_TRUE(host.notifications().empty()) << "the player is looking at the window";
  host.minimize();
  tell_desktop_run_finished(installed_game, true, "");
  ASSERT_EQ(host.notifications().size(), 1u);
  EXPECT_EQ(host.notifications()[0].text, "The game 2.0.0 is installed.");
}

}  // namespace
}  // namespace quor::app
