#pragma once
// What the launcher tells the desktop around its window: a download's progress on its taskbar
// button or dock icon, and a notification when an install or an update has finished while the
// player had the window minimised.
#include <string>

#include "quor/patch/sync.h"

namespace quor::app {

// The fraction a run's progress record puts on the taskbar: the bytes downloaded of those to
// download while a download is under way, all of it while the files are put in place, and none
// (below 0) at every other step.
double taskbar_fraction(const patch::TelemetryEvent& event);

// Whether the taskbar showing `shown` is worth telling `next`: shown or hidden, the end reached,
// or a move of at least half a per cent (a download reports many times a second).
bool taskbar_progress_changed(double shown, double next);

// The taskbar's progress during one run, on the run's own thread; it shows none once the run has
// ended, however it ended.
class TaskbarProgress {
 public:
  TaskbarProgress() = default;
  TaskbarProgress(const TaskbarProgress&) = delete;
  TaskbarProgress& operator=(const TaskbarProgress&) = delete;
  ~TaskbarProgress() { clear(); }
  void show(const patch::TelemetryEvent& event);
  void clear();

 private:
  void put(double fraction);
  double shown_ = -1;
};

// The notification of a run that has ended: a title and a body, both empty when there is nothing
// to tell (the run failed, or installed and replaced nothing). `first_install`: the run put the
// game into a folder that had none; `version_before`: the game version installed before it.
struct DesktopNotice {
  std::string title;
  std::string body;
};
DesktopNotice finished_run_notice(const patch::SyncResult& result, bool first_install,
                                  const std::string& version_before);

// Any thread. Shows the notice of a run that has ended, but only while the window is minimised:
// a player looking at the window sees it there.
void tell_desktop_run_finished(const patch::SyncResult& result, bool first_install,
                               const std::string& version_before);

}  // namespace quor::app
