#include "app/desktop_attention.h"

#include <cmath>

#include "app/app_state.h"

namespace quor::app {

double taskbar_fraction(const patch::TelemetryEvent& event) {
  if (event.phase == "applying") return 1.0;
  if (event.phase != "downloading" || event.bytes_download_total == 0) return -1;
  const double fraction = static_cast<double>(event.bytes_downloaded) /
                          static_cast<double>(event.bytes_download_total);
  return fraction > 1.0 ? 1.0 : fraction;
}

bool taskbar_progress_changed(double shown, double next) {
  if ((shown < 0) != (next < 0)) return true;
  // The end of a download is always shown, however close the last step came to it.
  if (next >= 1.0) return shown < 1.0;
  return next >= 0 && std::fabs(next - shown) >= 0.005;
}

void TaskbarProgress::show(const patch::TelemetryEvent& event) {
  const double next = taskbar_fraction(event);
  if (taskbar_progress_changed(shown_, next)) put(next);
}

void TaskbarProgress::clear() {
  if (shown_ >= 0) put(-1);
}

void TaskbarProgress::put(double fraction) {
  shown_ = fraction;
  if (platform::PageHost* host = app_state().page_host.load()) {
    host->post_taskbar_progress(fraction);
  }
}

DesktopNotice finished_run_notice(const patch::SyncResult& result, bool first_install,
                                  const std::string& version_before) {
  if (!result.ok || result.self_update_started || result.files_updated == 0) return {};
  const std::string version =
      result.game_version.empty() ? std::string() : " " + result.game_version;
  if (first_install) {
    return {"OSMARIND is ready to play", "The game" + version + " is installed."};
  }
  if (!result.game_version.empty() && result.game_version != version_before) {
    return {"OSMARIND is ready to play", "The update to version" + version + " is installed."};
  }
  return {"OSMARIND is ready to play", "The game's damaged files are repaired."};
}

void tell_desktop_run_finished(const patch::SyncResult& result, bool first_install,
                               const std::string& version_before) {
  platform::PageHost* host = app_state().page_host.load();
  if (host == nullptr || !host->minimized()) return;
  const DesktopNotice notice = finished_run_notice(result, first_install, version_before);
  if (!notice.title.empty()) host->post_notification(notice.title, notice.body);
}

}  // namespace quor::app
