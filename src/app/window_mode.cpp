#include "app/window_mode.h"

#include <cstddef>
#include <cstdio>
#include <mutex>
#include <thread>

#include "app/app_state.h"
#include "app/host_events.h"
#include "app/launcher_config.h"
#include "app/one_window.h"
#include "app/page_dispatcher.h"
#include "app/staged_launcher.h"
#include "app/sync_runner.h"
#include "common/text.h"
#include "game/game_settings.h"
#include "platform/edition.h"
#include "platform/platform.h"
#include "platform/window_claim.h"
#include "status/status_poller.h"

// The page and the window icon (PNG), embedded by the build.
extern const unsigned char quor_ui_page[];
extern const std::size_t quor_ui_page_size;
extern const unsigned char quor_icon_png[];
extern const std::size_t quor_icon_png_size;

namespace quor::app {

namespace {

// Cuts at the last separator of either kind: "/opt/x/launcher" gives "/opt/x", and a bare name
// gives ".", the working folder.
void fill_module_paths(AppState& state) {
  state.module_path = platform::executable_path();
  const auto slash = state.module_path.find_last_of("/\\");
  state.module_dir =
      slash == std::string::npos ? std::string(".") : state.module_path.substr(0, slash);
}

void load_preferences(AppState& state) {
  const std::lock_guard<std::mutex> lock(state.config_mutex);
  // Needs module_dir filled first; the game settings are then read from the client folder this
  // load has just picked.
  state.launcher_config = load_launcher_config(state.module_dir);
  state.game_settings = game::read_game_settings(state.launcher_config.client_dir);
}

// The realm status poller runs on status_thread from start-up to shut-down.
void start_status_thread(AppState& state) {
  status::PollerContext context;
  context.status_url = [&state] {
    const std::lock_guard<std::mutex> lock(state.config_mutex);
    return state.launcher_config.status_url;
  };
  context.post_event = [](const Json& event) {
    // The realm back online is the moment to try a failed download again.
    if (event.value("type", std::string()) == "serverStatus") {
      note_realm_status(realm_status_is_online(event));
    }
    post_host_event(event);
  };
  context.stop = &state.shutting_down;
  state.status_thread = std::thread(status::run_status_poller, context);
}

// No window, so no box to show it in: the reason goes where a console or a log catches it.
int report_no_window(const std::string& reason) {
  std::fprintf(stderr, "OSMARIND Launcher cannot open its window: %s\n", reason.c_str());
  std::fflush(stderr);
  return 1;
}

// A later start of the launcher asks this window to come to the front; called on the claim's own
// thread, which the UI thread stops before its host goes.
bool raise_for_another_start(const std::string& activation_token) {
  AppState& state = app_state();
  if (state.shutting_down.load()) return false;
  // No window yet: the one about to open comes to the front by itself.
  if (platform::PageHost* host = state.page_host.load()) host->post_raise(activation_token);
  return true;
}

}  // namespace

platform::PageWindowOptions launcher_window_options() {
  platform::PageWindowOptions options;
  options.title = "OSMARIND Launcher";
  options.width = 1040;
  options.height = 640;
  options.icon_png.assign(reinterpret_cast<const char*>(quor_icon_png), quor_icon_png_size);
  options.user_data_folder =
      get_data_dir() + kNativePathSeparator + platform::launcher_edition().web_view_folder_name;
  options.page_html.assign(reinterpret_cast<const char*>(quor_ui_page), quor_ui_page_size);
  // The page's --bg, under its gradients: the window is that colour from its first frame.
  options.background_rgb = kPageBackgroundRgb;
  return options;
}

std::string view_failure_caption() { return platform::launcher_edition().view_failure_caption; }

std::string view_failure_text(const platform::PageHostFailure& failure) {
  // A longer message is cut to 511 characters and still ends with a zero.
  char text[512];
  std::snprintf(text, sizeof text, platform::launcher_edition().view_failure_format,
                failure.step.c_str(), static_cast<unsigned long>(failure.code));
  return text;
}

platform::PageHostHandlers launcher_page_handlers() {
  platform::PageHostHandlers handlers;
  handlers.on_page_message = [](const std::string& text) { dispatch_page_message(text); };
  handlers.on_wakeup = [] {
    drain_host_events();
    start_due_retry();
  };
  handlers.on_view_failed = [](const platform::PageHostFailure& failure) {
    platform::PageHost* host = app_state().page_host.load();
    if (host == nullptr) return;
    // Also where a log or a console catches it: the box is gone once dismissed.
    std::fprintf(stderr, "%s\n", view_failure_text(failure).c_str());
    std::fflush(stderr);
    host->show_error_dialog(view_failure_caption(), view_failure_text(failure));
    // No view, no launcher: the window closes and shut-down runs as usual.
    host->post_close();
  };
  handlers.on_destroy = [] { begin_shutdown(); };
  return handlers;
}

int run_window_mode(const PageHostFactory& open_host) {
  AppState& state = app_state();
  fill_module_paths(state);
  // Before anything is touched: a second window would delete the staged launcher a self-update
  // is swapping in, and start a second game.
  platform::WindowClaim claim;
  switch (claim_launcher_window(claim, get_data_dir())) {
    case WindowStart::open_window:
      break;
    case WindowStart::raised_other:
      std::fprintf(stderr, "OSMARIND Launcher is already open: its window was brought to the "
                           "front.\n");
      std::fflush(stderr);
      return 0;
    case WindowStart::gave_up:
      platform::show_message("OSMARIND Launcher", unanswered_window_text(),
                             platform::MessageKind::warning);
      return 1;
  }
  claim.answer_raise_requests(raise_for_another_start);
  delete_left_over_staged_launcher(get_data_dir() + "/" +
                                   platform::launcher_edition().staged_file_name);
  load_preferences(state);

  std::string error;
  std::unique_ptr<platform::PageHost> host = open_host(error);
  if (!host) {
    claim.stop_answering();
    return report_no_window(error.empty() ? "no page host is available" : error);
  }
  state.page_host = host.get();
  if (!host->open(launcher_window_options(), launcher_page_handlers(), error)) {
    claim.stop_answering();
    state.page_host = nullptr;
    return report_no_window(error.empty() ? "the window could not be created" : error);
  }
  start_status_thread(state);
  state.retry_timer_thread = std::thread(run_retry_timer);

  host->run();

  // A start from here on waits for this one to end, then opens its own window.
  claim.stop_answering();
  begin_shutdown();
  join_background_threads();
  host->release_view();
  state.page_host = nullptr;
  return 0;
}

}  // namespace quor::app
