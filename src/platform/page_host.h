#pragma once
// The window that shows the launcher's page, and the web view inside it: the only operations the
// window mode needs from a page host. The GTK/WebKitGTK backend lives in gtk/ and is built as a
// module that the launcher loads only when it opens its window, so the console modes never load
// the desktop libraries; a WebView2 backend can sit beside it. Tests use a recording backend.
//
// Threads: every member runs on the UI thread (the one that called run()), except post_wakeup(),
// post_close(), post_restore() and the members on the desktop around the window, which any
// thread may call.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quor::platform {

struct PageWindowOptions {
  std::string title;             // "OSMARIND Launcher"
  int width = 1040;              // client area, no frame
  int height = 640;
  std::string icon_png;          // PNG bytes of the window icon (largest size); may be empty
  std::string user_data_folder;  // browser profile folder (data folder + "/WebView" or "\WebView2")
  std::string page_html;         // the whole page; loaded from this string, never from a URL
  // 0xRRGGBB: the page's own background, which the window and the view show until the page is
  // drawn, so that no light frame flashes up before a dark page.
  std::uint32_t background_rgb = 0x000000;
};

// Why the view could not be created in a window that exists. `step` is "CreateEnvironment" (the
// engine could not be started at all: no web context), "Environment" (the web context failed) or
// "Controller" (the view or its web process failed before the page loaded); `code` is the
// library's error code (0 when it gave none) and `detail` its message, possibly empty.
struct PageHostFailure {
  std::string step;
  std::uint32_t code = 0;
  std::string detail;
};

// What the host hears; each runs on the UI thread.
struct PageHostHandlers {
  std::function<void(const std::string& text)> on_page_message;  // a string the page posted
  std::function<void()> on_wakeup;                               // after post_wakeup()
  std::function<void(const PageHostFailure&)> on_view_failed;    // creation failed
  std::function<void()> on_destroy;  // the window is going away (close path, signal, error box)
  // The desktop's text size changed while the window was open (text_scale() tells the new one).
  std::function<void()> on_text_scale_changed;
};

class PageHost {
 public:
  virtual ~PageHost() = default;

  // Creates and shows the borderless window, centred on the primary monitor, and starts creating
  // the view; returns at once. The page is loaded when the view exists. False with `error` set
  // (the step that failed and the system's reason) when no window could be made; on_view_failed
  // is then not called, since there is no view to speak of.
  virtual bool open(const PageWindowOptions& options, const PageHostHandlers& handlers,
                    std::string& error) = 0;
  // True from the moment the view exists (scripts may run) until shut-down releases it.
  virtual bool view_ready() const = 0;
  // Runs `script` in the page's top document after every script handed over before it.
  virtual void execute_script(const std::string& script) = 0;
  // Any thread: runs on_wakeup on the UI thread soon. Wake-ups may be merged.
  virtual void post_wakeup() = 0;
  // Any thread: closes the window the way the window manager's close button does.
  virtual void post_close() = 0;
  // Starts the window manager's move from the last button press on the page.
  virtual void begin_move_drag() = 0;
  virtual void minimize() = 0;
  // Any thread: brings the window back from the taskbar and to the front.
  virtual void post_restore() = 0;

  // ---- The desktop around the window (a backend without them keeps these defaults) ----
  // Any thread: brings the window back and to the front for another start of the launcher, with
  // the desktop's activation token of that start (startup notification on X11, xdg-activation on
  // Wayland), which lets the window take the focus; the token may be empty.
  virtual void post_raise(const std::string& activation_token) {
    (void)activation_token;
    post_restore();
  }
  // Any thread: whether the window is minimised (in the taskbar, not on the screen).
  virtual bool minimized() const { return false; }
  // Any thread: a notification through the desktop's own notification service; choosing it
  // brings the window to the front. Nothing when the desktop has no such service.
  virtual void post_notification(const std::string& title, const std::string& body) {
    (void)title;
    (void)body;
  }
  // Any thread: the progress shown on the launcher's taskbar button or dock icon, a fraction from
  // 0 to 1; below 0 shows none. Where the desktop shows no such thing, nothing.
  virtual void post_taskbar_progress(double fraction) { (void)fraction; }
  // UI thread: the text size the player chose for the desktop, as a factor of the normal one (1.5
  // for text half as large again). The page enlarges its letters by it while the window and the
  // page's layout keep their size; the view itself does not zoom the page.
  virtual double text_scale() const { return 1.0; }
  // A modal error dialog owned by the window; returns when the player has dismissed it.
  virtual void show_error_dialog(const std::string& caption, const std::string& text) = 0;
  // The desktop's modal folder chooser, owned by the window and titled `title`, open at
  // `start_folder` (or the home folder when that does not exist); the player may make a new
  // folder in it. Returns when the player has decided: true with the chosen folder's absolute
  // path in `chosen`, false when the player cancelled or the window went away. The window's events
  // keep flowing meanwhile.
  virtual bool choose_folder(const std::string& title, const std::string& start_folder,
                             std::string& chosen) = 0;
  // Runs the main loop until the window is destroyed (also on SIGINT and SIGTERM, which close the
  // window through the same path). Returns 0.
  virtual int run() = 0;
  // Releases the view and its web processes (shut-down, after the threads have been joined).
  virtual void release_view() = 0;
};

// The desktop's page host: loads the backend module beside the executable. Null with `error`
// set when it cannot be loaded (its libraries missing) or there is no display.
std::unique_ptr<PageHost> open_desktop_page_host(std::string& error);

// Asks the desktop to open a folder in its file manager (GIO's handler for the folder's URI, or
// xdg-open started without a shell). False when the folder does not exist or nothing could be
// started; a missing folder opens nothing.
bool open_folder_in_desktop(const std::string& folder);

}  // namespace quor::platform
