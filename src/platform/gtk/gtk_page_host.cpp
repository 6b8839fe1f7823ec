// The launcher's window on GTK 3 with the page in a WebKitGTK view.
//
// The window is undecorated and fixed at the page's size; the page draws its own title bar and
// asks the host to move, minimise or close the window. Page and host talk through a script
// message handler named "quor", which a user script at document start dresses up as
// window.chrome.webview.postMessage, the call the page is written against.
//
// Everything here runs on the thread that opened the host, except post_wakeup(), post_close()
// and post_restore(): they only add idle sources to the default main context, which is thread-safe.
#include <errno.h>
#include <glib-unix.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "platform/page_host.h"

namespace quor::platform {
namespace {

// The name of the script message channel; the page never sees it directly.
constexpr const char kChannel[] = "quor";

// Defines the page's side of the channel before any of the page's own scripts run. A page that
// already has window.chrome keeps it; only its webview member is ours.
constexpr const char kBridgeScript[] = R"js((function () {
  var channel = window.webkit && window.webkit.messageHandlers &&
                window.webkit.messageHandlers.quor;
  if (!channel) return;
  window.chrome = window.chrome || {};
  window.chrome.webview = {
    postMessage: function (message) { channel.postMessage(message); }
  };
})();)js";

// Sizes handed to the window manager besides the full-size icon, so that task bars and
// switchers need not scale a 256 pixel image down themselves.
constexpr int kIconSizes[] = {16, 24, 32, 48, 64, 128};

GdkPixbuf* pixbuf_from_png(const std::string& png) {
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  const bool written = gdk_pixbuf_loader_write(
      loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
  // close() must run even after a failed write, or the loader complains when it is finalised.
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  if (written && closed) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf != nullptr) g_object_ref(pixbuf);
  }
  g_object_unref(loader);
  return pixbuf;
}

void set_window_icon(GtkWindow* window, const std::string& png) {
  GdkPixbuf* icon = pixbuf_from_png(png);
  if (icon == nullptr) return;
  GList* icons = g_list_append(nullptr, icon);
  const int full = gdk_pixbuf_get_width(icon);
  for (const int size : kIconSizes) {
    if (size >= full) continue;
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(icon, size, size, GDK_INTERP_HYPER);
    if (scaled != nullptr) icons = g_list_append(icons, scaled);
  }
  gtk_window_set_icon_list(window, icons);
  g_list_free_full(icons, g_object_unref);
}

// ((monitor width - width) / 2, (monitor height - height) / 2) on the primary monitor, in the
// desktop's coordinates; the division truncates toward zero like the C++ operator.
void centre_on_primary_monitor(GtkWindow* window, int width, int height) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  if (monitor == nullptr) return;
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  gtk_window_move(window, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
}

// The folder the web engine keeps its profile in must exist and be ours to write; WebKit itself
// would only fail later and quietly. Returns 0 or the errno that makes it unusable.
int prepare_profile_folder(const std::string& folder) {
  if (folder.empty()) return ENOENT;
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) return errno;
  if (!g_file_test(folder.c_str(), G_FILE_TEST_IS_DIR)) return ENOTDIR;
  if (g_access(folder.c_str(), W_OK | X_OK) != 0) return errno;
  return 0;
}

std::string termination_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "The web process crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "The web process exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "The web process was terminated";
  }
  return "The web process ended";
}

// ---- Desktop integration: background, notifications, dock progress ----------------------------

// The desktop file that names the launcher (the package installs quor-launcher.desktop): docks
// match the progress they are sent to the launcher's icon by it, notifications name it.
constexpr const char kDesktopEntry[] = "quor-launcher";
constexpr const char kNotifications[] = "org.freedesktop.Notifications";
constexpr const char kNotificationsPath[] = "/org/freedesktop/Notifications";
// The launcher entry signal that Ubuntu's dock, Dash to Dock, Plank and KDE's task manager read.
constexpr const char kLauncherEntryInterface[] = "com.canonical.Unity.LauncherEntry";
constexpr const char kLauncherEntryPath[] = "/com/canonical/unity/launcherentry/quor_launcher";

GdkRGBA rgba_of(std::uint32_t rgb) {
  GdkRGBA colour{};
  colour.red = ((rgb >> 16) & 0xFF) / 255.0;
  colour.green = ((rgb >> 8) & 0xFF) / 255.0;
  colour.blue = (rgb & 0xFF) / 255.0;
  colour.alpha = 1.0;
  return colour;
}

// The window's own background, drawn before the view has anything to show: the theme's light
// grey would flash up before a dark page.
void set_window_background(GtkWidget* window, std::uint32_t rgb) {
  char css[64];
  std::snprintf(css, sizeof css, "window { background-color: #%06x; }",
                static_cast<unsigned>(rgb & 0xFFFFFF));
  GtkCssProvider* provider = gtk_css_provider_new();
  if (gtk_css_provider_load_from_data(provider, css, -1, nullptr)) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(window),
                                   GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  g_object_unref(provider);
}

class GtkPageHost final : public PageHost {
 public:
  GtkPageHost() : alive_(std::make_shared<bool>(true)) {}
  ~GtkPageHost() override;

  bool open(const PageWindowOptions& options, const PageHostHandlers& handlers,
            std::string& error) override;
  bool view_ready() const override { return view_ != nullptr; }
  void execute_script(const std::string& script) override;
  void post_wakeup() override;
  void post_close() override;
  void begin_move_drag() override;
  void minimize() override;
  void post_restore() override;
  void show_error_dialog(const std::string& caption, const std::string& text) override;
  bool choose_folder(const std::string& title, const std::string& start_folder,
                     std::string& chosen) override;
  int run() override;
  void release_view() override;
  void post_raise(const std::string& activation_token) override;
  bool minimized() const override { return minimized_.load(); }
  void post_notification(const std::string& title, const std::string& body) override;
  void post_taskbar_progress(double fraction) override;
  double text_scale() const override;

 private:
  // A piece of work for the UI thread that must not outlive the host: `alive` turns false when
  // the host is destroyed, and the work is then dropped.
  struct UiTask {
    std::shared_ptr<bool> alive;
    std::function<void()> work;
  };
  void run_on_ui_thread(std::function<void()> work);
  static gboolean run_ui_task(gpointer data);

  bool create_view();
  void report_failure(const char* step, std::uint32_t code, const std::string& detail);
  void flush_scripts();
  void run_script_now(const std::string& script);
  void close_window();
  void window_destroyed();
  void remove_signal_sources();

  // GTK and WebKit signal handlers.
  static void on_window_destroy(GtkWidget* widget, gpointer self);
  static gboolean on_button_press(GtkWidget* widget, GdkEventButton* event, gpointer self);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent event, gchar* uri,
                                 GError* error, gpointer self);
  static void on_web_process_terminated(WebKitWebView* view,
                                        WebKitWebProcessTerminationReason reason, gpointer self);
  static void on_script_message(WebKitUserContentManager* manager, WebKitJavascriptResult* result,
                                gpointer self);
  static gboolean on_signal(gpointer self);
  static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer self);
  static void on_notification_signal(GDBusConnection*, const gchar* sender, const gchar* path,
                                     const gchar* interface, const gchar* signal,
                                     GVariant* parameters, gpointer self);
  static void on_notification_shown(GObject* bus, GAsyncResult* result, gpointer task);
  static void on_resolution_changed(GdkScreen* screen, GParamSpec*, gpointer self);

  void hold_page_size();

  void present(const std::string& activation_token);
  void show_progress(double fraction);
  GDBusConnection* session_bus();
  void drop_session_bus();

  std::shared_ptr<bool> alive_;
  PageWindowOptions options_;
  PageHostHandlers handlers_;

  GtkWidget* window_ = nullptr;           // null once destroyed
  WebKitWebContext* context_ = nullptr;   // owned
  WebKitUserContentManager* content_ = nullptr;  // owned
  GtkWidget* view_ = nullptr;             // owned (one reference) until release_view()
  GMainLoop* loop_ = nullptr;
  bool destroyed_ = false;
  bool failed_ = false;
  GtkNativeDialog* open_chooser_ = nullptr;  // the folder chooser while it runs

  // The page is handed over once; navigations after that are the page's own and are refused.
  bool initial_load_pending_ = false;
  // Scripts wait until the page's document has finished loading, so none runs in the blank
  // document that the page replaces, and the page's functions exist when they run.
  bool page_loaded_ = false;
  std::deque<std::string> pending_scripts_;

  // The last button press on the view, for the window manager's move.
  struct Press {
    bool seen = false;
    guint button = 0;
    gint x_root = 0;
    gint y_root = 0;
    guint32 time = 0;
  } last_press_;

  std::atomic<bool> wakeup_pending_{false};
  guint sigint_source_ = 0;
  guint sigterm_source_ = 0;

  // Told by the window manager (window-state-event); read from any thread.
  std::atomic<bool> minimized_{false};
  // The session bus for notifications and the dock, looked up once, on first use (UI thread).
  GDBusConnection* bus_ = nullptr;
  bool bus_looked_up_ = false;
  guint notification_subscription_ = 0;
  guint32 notification_id_ = 0;  // the one shown last: a new one replaces it
  std::string notification_token_;  // the activation token the service gave for it
  double shown_progress_ = -1;   // what the dock shows now; below 0 for none
  // The screen whose font resolution (the desktop's text size) the view is kept from zooming by.
  GdkScreen* screen_ = nullptr;
  gulong resolution_handler_ = 0;
};

GtkPageHost::~GtkPageHost() {
  *alive_ = false;
  remove_signal_sources();
  if (window_ != nullptr) {
    // No close path ran: destroying it here still reaches on_destroy once.
    gtk_widget_destroy(window_);
  }
  release_view();
  drop_session_bus();
  if (loop_ != nullptr) g_main_loop_unref(loop_);
}

void GtkPageHost::run_on_ui_thread(std::function<void()> work) {
  auto* task = new UiTask{alive_, std::move(work)};
  g_idle_add_full(G_PRIORITY_DEFAULT, &GtkPageHost::run_ui_task, task,
                  [](gpointer data) { delete static_cast<UiTask*>(data); });
}

gboolean GtkPageHost::run_ui_task(gpointer data) {
  auto* task = static_cast<UiTask*>(data);
  if (*task->alive) task->work();
  return G_SOURCE_REMOVE;
}

bool GtkPageHost::open(const PageWindowOptions& options, const PageHostHandlers& handlers,
                       std::string& error) {
  options_ = options;
  handlers_ = handlers;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (window == nullptr) {
    failed_ = true;
    error = "gtk_window_new gave no window";
    return false;
  }
  window_ = window;
  GtkWindow* gtk_window = GTK_WINDOW(window);
  gtk_window_set_title(gtk_window, options.title.c_str());
  gtk_window_set_decorated(gtk_window, FALSE);
  gtk_window_set_resizable(gtk_window, FALSE);
  // A window that cannot be resized takes the size its content asks for; asking on the window
  // itself keeps that size even while no view is inside.
  gtk_widget_set_size_request(window, options.width, options.height);
  set_window_icon(gtk_window, options.icon_png);
  set_window_background(window, options.background_rgb);
  centre_on_primary_monitor(gtk_window, options.width, options.height);
  g_signal_connect(window, "destroy", G_CALLBACK(&GtkPageHost::on_window_destroy), this);
  g_signal_connect(window, "window-state-event", G_CALLBACK(&GtkPageHost::on_window_state), this);

  // Ctrl+C in a terminal and a polite kill close the window like its close button would.
  sigint_source_ = g_unix_signal_add(SIGINT, &GtkPageHost::on_signal, this);
  sigterm_source_ = g_unix_signal_add(SIGTERM, &GtkPageHost::on_signal, this);

  create_view();
  gtk_widget_show_all(window);
  return true;
}

bool GtkPageHost::create_view() {
  const int folder_error = prepare_profile_folder(options_.user_data_folder);
  if (folder_error != 0) {
    report_failure("Environment", static_cast<std::uint32_t>(folder_error),
                   options_.user_data_folder + ": " + g_strerror(folder_error));
    return false;
  }
  const std::string cache_folder = options_.user_data_folder + "/cache";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", options_.user_data_folder.c_str(), "base-cache-directory",
      cache_folder.c_str(), nullptr);
  if (data == nullptr) {
    report_failure("CreateEnvironment", 0, "The website data manager could not be created");
    return false;
  }
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  if (context_ == nullptr) {
    report_failure("CreateEnvironment", 0, "The web context could not be created");
    return false;
  }
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  content_ = webkit_user_content_manager_new();
  g_signal_connect(content_, (std::string("script-message-received::") + kChannel).c_str(),
                   G_CALLBACK(&GtkPageHost::on_script_message), this);
  webkit_user_content_manager_register_script_message_handler(content_, kChannel);
  WebKitUserScript* bridge = webkit_user_script_new(
      kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, bridge);
  webkit_user_script_unref(bridge);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  // The page is light; drawing it in software leaves the GPU to the game, saves a third of the
  // memory, and keeps it drawn where GL is missing or broken (a display without GL never shows
  // any update of a composited page).
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                            "user-content-manager", content_, "settings",
                                            settings, nullptr));
  g_object_unref(settings);
  if (view == nullptr) {
    report_failure("Controller", 0, "The web view could not be created");
    return false;
  }
  // Our own reference keeps the view (and the page in it) until release_view(), even after the
  // window has gone.
  view_ = GTK_WIDGET(g_object_ref_sink(view));
  // What the view shows until the page has drawn, and under a page that draws no background:
  // the page's own colour, not WebKit's white.
  const GdkRGBA background = rgba_of(options_.background_rgb);
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);
  hold_page_size();
  screen_ = gtk_widget_get_screen(window_);
  resolution_handler_ = g_signal_connect(screen_, "notify::resolution",
                                         G_CALLBACK(&GtkPageHost::on_resolution_changed), this);

  g_signal_connect(view, "button-press-event", G_CALLBACK(&GtkPageHost::on_button_press), this);
  g_signal_connect(view, "context-menu", G_CALLBACK(&GtkPageHost::on_context_menu), this);
  g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkPageHost::on_decide_policy), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(&GtkPageHost::on_load_changed), this);
  g_signal_connect(view, "load-failed", G_CALLBACK(&GtkPageHost::on_load_failed), this);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(&GtkPageHost::on_web_process_terminated), this);

  // The view fills the window and follows its allocation on every change.
  gtk_container_add(GTK_CONTAINER(window_), view);

  initial_load_pending_ = true;
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), options_.page_html.c_str(), nullptr);
  return true;
}

// The desktop's text size is the screen's font resolution over the normal 96 dots per inch: what
// GNOME's text scaling factor, KDE's forced font DPI, Xft.dpi and GDK_DPI_SCALE all set.
double GtkPageHost::text_scale() const {
  GdkScreen* screen = screen_ != nullptr ? screen_ : gdk_screen_get_default();
  const double resolution = screen != nullptr ? gdk_screen_get_resolution(screen) : -1;
  return resolution > 0 ? resolution / 96.0 : 1.0;
}

// WebKit zooms the whole page by the font resolution, which leaves a 1040 x 640 window a
// 693 x 427 page at 1.5 and cuts it; its zoom level multiplies that, so the reciprocal keeps one
// page pixel on one window pixel, and the page enlarges its letters itself.
void GtkPageHost::hold_page_size() {
  if (view_ == nullptr) return;
  webkit_web_view_set_zoom_level(WEBKIT_WEB_VIEW(view_), 1.0 / text_scale());
}

void GtkPageHost::on_resolution_changed(GdkScreen*, GParamSpec*, gpointer self) {
  auto* host = static_cast<GtkPageHost*>(self);
  host->hold_page_size();
  if (host->handlers_.on_text_scale_changed) host->handlers_.on_text_scale_changed();
}

void GtkPageHost::report_failure(const char* step, std::uint32_t code,
                                 const std::string& detail) {
  if (failed_) return;  // the first failure is the one the player hears about
  failed_ = true;
  PageHostFailure failure{step, code, detail};
  // Always later, from the main loop, the way an engine that creates its view asynchronously
  // would report: the caller has returned from open() and may show a dialog on the window.
  run_on_ui_thread([this, failure] {
    if (handlers_.on_view_failed) handlers_.on_view_failed(failure);
  });
}

void GtkPageHost::execute_script(const std::string& script) {
  if (view_ == nullptr) return;
  if (!page_loaded_ || !pending_scripts_.empty()) {
    pending_scripts_.push_back(script);
    if (page_loaded_) flush_scripts();
    return;
  }
  run_script_now(script);
}

void GtkPageHost::flush_scripts() {
  while (view_ != nullptr && !pending_scripts_.empty()) {
    run_script_now(pending_scripts_.front());
    pending_scripts_.pop_front();
  }
}

void GtkPageHost::run_script_now(const std::string& script) {
  // The engine runs evaluations in the order they are requested; results are not wanted.
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view_), script.data(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void GtkPageHost::post_wakeup() {
  // One queued wake-up serves every request made before it runs.
  if (wakeup_pending_.exchange(true)) return;
  run_on_ui_thread([this] {
    // Cleared before the handler runs: a request made while it runs queues a new wake-up.
    wakeup_pending_.store(false);
    if (handlers_.on_wakeup) handlers_.on_wakeup();
  });
}

void GtkPageHost::post_close() {
  run_on_ui_thread([this] { close_window(); });
}

void GtkPageHost::close_window() {
  if (window_ == nullptr) return;
  GdkWindow* surface = gtk_widget_get_window(window_);
  if (surface == nullptr) {
    // Never shown, so no window manager knows it: nothing to ask, it simply goes.
    gtk_widget_destroy(window_);
    return;
  }
  // The event a window manager's close button delivers, handled at once and by the window
  // itself: GTK's own dispatch would drop it while a menu or a modal dialog holds a grab, and
  // gtk_window_close() defers it through one idle source per call, which outlive the window.
  GdkEvent* event = gdk_event_new(GDK_DELETE);
  event->any.window = GDK_WINDOW(g_object_ref(surface));
  event->any.send_event = TRUE;
  GtkWidget* window = GTK_WIDGET(g_object_ref(window_));
  gboolean kept = FALSE;
  g_signal_emit_by_name(window, "delete-event", event, &kept);
  if (!kept && window_ == window) gtk_widget_destroy(window);
  g_object_unref(window);
  gdk_event_free(event);
}

void GtkPageHost::begin_move_drag() {
  if (window_ == nullptr || !last_press_.seen) return;
  gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(last_press_.button),
                             last_press_.x_root, last_press_.y_root, last_press_.time);
}

void GtkPageHost::minimize() {
  if (window_ != nullptr) gtk_window_iconify(GTK_WINDOW(window_));
}

void GtkPageHost::post_restore() {
  run_on_ui_thread([this] { present(""); });
}

void GtkPageHost::post_raise(const std::string& activation_token) {
  run_on_ui_thread([this, activation_token] { present(activation_token); });
}

void GtkPageHost::present(const std::string& activation_token) {
  if (window_ == nullptr) return;
  // The token of the start that asked lets the window take the focus where the desktop guards
  // against windows stealing it, and ends that start's "starting" cursor or spinner.
  if (!activation_token.empty()) {
    gtk_window_set_startup_id(GTK_WINDOW(window_), activation_token.c_str());
  }
  gtk_window_deiconify(GTK_WINDOW(window_));
  gtk_window_present(GTK_WINDOW(window_));
}

// Without a session bus (none running, or none reachable) there are no notifications and no dock
// progress; the window goes on without them.
GDBusConnection* GtkPageHost::session_bus() {
  if (!bus_looked_up_) {
    bus_looked_up_ = true;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus_ != nullptr) {
      notification_subscription_ = g_dbus_connection_signal_subscribe(
          bus_, kNotifications, kNotifications, nullptr, kNotificationsPath, nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE, &GtkPageHost::on_notification_signal, this, nullptr);
    }
  }
  return bus_;
}

void GtkPageHost::drop_session_bus() {
  if (bus_ == nullptr) return;
  // A dock keeps the last progress it was told even after the launcher has gone.
  if (shown_progress_ >= 0) show_progress(-1);
  if (notification_subscription_ != 0) {
    g_dbus_connection_signal_unsubscribe(bus_, notification_subscription_);
  }
  notification_subscription_ = 0;
  g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  g_object_unref(bus_);
  bus_ = nullptr;
}

void GtkPageHost::post_notification(const std::string& title, const std::string& body) {
  run_on_ui_thread([this, title, body] {
    GDBusConnection* bus = session_bus();
    if (bus == nullptr) return;
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // Choosing the notification itself brings the window back.
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "Open the launcher");
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(kDesktopEntry));
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));  // normal
    GVariant* parameters =
        g_variant_new("(susssasa{sv}i)", options_.title.c_str(), notification_id_, kDesktopEntry,
                      title.c_str(), body.c_str(), &actions, &hints, -1);
    // The answer (the notification's id) arrives later on this thread; the host may be gone.
    g_dbus_connection_call(bus, kNotifications, kNotificationsPath, kNotifications, "Notify",
                           parameters, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
                           nullptr, &GtkPageHost::on_notification_shown,
                           new std::pair<std::shared_ptr<bool>, GtkPageHost*>(alive_, this));
  });
}

void GtkPageHost::on_notification_shown(GObject* bus, GAsyncResult* result, gpointer data) {
  auto* target = static_cast<std::pair<std::shared_ptr<bool>, GtkPageHost*>*>(data);
  GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
  if (answer != nullptr) {
    if (*target->first) g_variant_get(answer, "(u)", &target->second->notification_id_);
    g_variant_unref(answer);
  }
  delete target;
}

void GtkPageHost::on_notification_signal(GDBusConnection*, const gchar*, const gchar*,
                                         const gchar*, const gchar* signal, GVariant* parameters,
                                         gpointer data) {
  auto* self = static_cast<GtkPageHost*>(data);
  if (self->notification_id_ == 0) return;
  guint32 id = 0;
  const gchar* text = nullptr;
  // The service hands over a token for the window's activation just before the action itself.
  if (g_strcmp0(signal, "ActivationToken") == 0 &&
      g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    g_variant_get(parameters, "(u&s)", &id, &text);
    if (id == self->notification_id_) self->notification_token_ = text;
  } else if (g_strcmp0(signal, "ActionInvoked") == 0 &&
             g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    g_variant_get(parameters, "(u&s)", &id, &text);
    if (id != self->notification_id_) return;
    const std::string token = self->notification_token_;
    self->notification_token_.clear();
    self->present(token);
  }
}

void GtkPageHost::post_taskbar_progress(double fraction) {
  run_on_ui_thread([this, fraction] { show_progress(fraction); });
}

void GtkPageHost::show_progress(double fraction) {
  GDBusConnection* bus = session_bus();
  if (bus == nullptr) return;
  shown_progress_ = fraction;
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "progress",
                        g_variant_new_double(fraction < 0 ? 0.0 : fraction > 1 ? 1.0 : fraction));
  g_variant_builder_add(&properties, "{sv}", "progress-visible",
                        g_variant_new_boolean(fraction >= 0));
  const std::string application = std::string("application://") + kDesktopEntry + ".desktop";
  g_dbus_connection_emit_signal(bus, nullptr, kLauncherEntryPath, kLauncherEntryInterface,
                                "Update",
                                g_variant_new("(sa{sv})", application.c_str(), &properties),
                                nullptr);
}

void GtkPageHost::show_error_dialog(const std::string& caption, const std::string& text) {
  GtkWidget* dialog = gtk_message_dialog_new(
      window_ != nullptr ? GTK_WINDOW(window_) : nullptr,
      static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
  // The owner has no frame to centre on for some window managers; keep it over the launcher.
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
  // The dialog may be destroyed with its owner while it runs (a signal closed the window).
  g_object_ref(dialog);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  g_object_unref(dialog);
}

bool GtkPageHost::choose_folder(const std::string& title, const std::string& start_folder,
                                std::string& chosen) {
  // The native chooser is GTK's own dialog on a plain desktop and the desktop portal's inside a
  // sandbox; either way the player may make a new folder from it.
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.c_str(), window_ != nullptr ? GTK_WINDOW(window_) : nullptr,
      GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", "_Cancel");
  GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_create_folders(files, TRUE);
  gtk_file_chooser_set_local_only(files, TRUE);
  if (g_file_test(start_folder.c_str(), G_FILE_TEST_IS_DIR)) {
    gtk_file_chooser_set_current_folder(files, start_folder.c_str());
  } else {
    gtk_file_chooser_set_current_folder(files, g_get_home_dir());
  }
  // Runs a main loop of its own until the player decides; a window closed meanwhile (a signal)
  // hides the dialog, which ends that loop as a cancel.
  open_chooser_ = GTK_NATIVE_DIALOG(chooser);
  const gint response = gtk_native_dialog_run(open_chooser_);
  open_chooser_ = nullptr;
  bool picked = false;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* folder = gtk_file_chooser_get_filename(files)) {
      chosen = folder;
      picked = !chosen.empty();
      g_free(folder);
    }
  }
  g_object_unref(chooser);
  return picked;
}

int GtkPageHost::run() {
  if (destroyed_ || window_ == nullptr) return 0;
  if (loop_ == nullptr) loop_ = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop_);
  return 0;
}

void GtkPageHost::release_view() {
  pending_scripts_.clear();
  if (resolution_handler_ != 0) {
    g_signal_handler_disconnect(screen_, resolution_handler_);
    resolution_handler_ = 0;
  }
  if (view_ != nullptr) {
    GtkWidget* view = view_;
    view_ = nullptr;
    // Our handlers go first: stopping the web process on purpose is no failure to report.
    g_signal_handlers_disconnect_by_data(view, this);
    // Destroying the view only lets go of its web process once the main loop runs again, and it
    // has stopped for good by now: end the process here.
    webkit_web_view_terminate_web_process(WEBKIT_WEB_VIEW(view));
    gtk_widget_destroy(view);
    g_object_unref(view);
  }
  if (content_ != nullptr) {
    g_signal_handlers_disconnect_by_data(content_, this);
    g_object_unref(content_);
    content_ = nullptr;
  }
  if (context_ != nullptr) {
    g_object_unref(context_);
    context_ = nullptr;
  }
}

void GtkPageHost::window_destroyed() {
  if (destroyed_) return;
  destroyed_ = true;
  // The view outlives the window until release_view(): take it out before GTK destroys the
  // window's children.
  if (view_ != nullptr && window_ != nullptr) {
    gtk_container_remove(GTK_CONTAINER(window_), view_);
  }
  window_ = nullptr;
  // A chooser left open would keep its own loop, and the caller, running after the window.
  if (open_chooser_ != nullptr) gtk_native_dialog_hide(open_chooser_);
  // A second Ctrl+C during the shut-down that follows ends the process the default way.
  remove_signal_sources();
  if (handlers_.on_destroy) handlers_.on_destroy();
  if (loop_ != nullptr) g_main_loop_quit(loop_);
}

void GtkPageHost::remove_signal_sources() {
  if (sigint_source_ != 0) g_source_remove(sigint_source_);
  if (sigterm_source_ != 0) g_source_remove(sigterm_source_);
  sigint_source_ = 0;
  sigterm_source_ = 0;
}

void GtkPageHost::on_window_destroy(GtkWidget*, gpointer self) {
  static_cast<GtkPageHost*>(self)->window_destroyed();
}

gboolean GtkPageHost::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  static_cast<GtkPageHost*>(data)->minimized_ =
      (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

gboolean GtkPageHost::on_signal(gpointer data) {
  static_cast<GtkPageHost*>(data)->close_window();
  return G_SOURCE_CONTINUE;
}

gboolean GtkPageHost::on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<GtkPageHost*>(data);
  if (event->type == GDK_BUTTON_PRESS) {
    self->last_press_.seen = true;
    self->last_press_.button = event->button;
    self->last_press_.x_root = static_cast<gint>(event->x_root);
    self->last_press_.y_root = static_cast<gint>(event->y_root);
    self->last_press_.time = event->time;
  }
  return FALSE;  // the page still gets the press
}

gboolean GtkPageHost::on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                      WebKitHitTestResult*, gpointer) {
  return TRUE;  // handled: no menu
}

gboolean GtkPageHost::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<GtkPageHost*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
      if (self->initial_load_pending_) {
        self->initial_load_pending_ = false;
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;  // responses to the one load we allowed take the engine's default
  }
}

void GtkPageHost::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkPageHost*>(data);
  if (event == WEBKIT_LOAD_FINISHED && !self->page_loaded_) {
    self->page_loaded_ = true;
    self->flush_scripts();
  }
}

gboolean GtkPageHost::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error,
                                     gpointer data) {
  auto* self = static_cast<GtkPageHost*>(data);
  if (self->page_loaded_ || error == nullptr) return TRUE;
  // Refused and abandoned navigations are ours or the page's doing, not a broken engine.
  if (error->domain == WEBKIT_POLICY_ERROR ||
      g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
    return TRUE;
  }
  self->report_failure("Controller", static_cast<std::uint32_t>(error->code),
                       error->message != nullptr ? error->message : "");
  return TRUE;  // no error page: the failure box says it all
}

void GtkPageHost::on_web_process_terminated(WebKitWebView*,
                                            WebKitWebProcessTerminationReason reason,
                                            gpointer data) {
  auto* self = static_cast<GtkPageHost*>(data);
  self->report_failure("Controller", static_cast<std::uint32_t>(reason),
                       termination_text(reason));
}

void GtkPageHost::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                    gpointer data) {
  auto* self = static_cast<GtkPageHost*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // Only strings are messages; anything else the page posts is dropped.
  if (value == nullptr || !jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  if (text == nullptr) return;
  std::string message(text);
  g_free(text);
  if (self->handlers_.on_page_message) self->handlers_.on_page_message(message);
}

}  // namespace
}  // namespace quor::platform

// The module's one entry point, looked up by name after the module is loaded. Initialises GTK
// for the process; null with `error` set when that is impossible (no display to connect to).
extern "C" __attribute__((visibility("default"))) quor::platform::PageHost* quor_create_page_host(
    std::string* error) {
  if (g_get_prgname() == nullptr) g_set_prgname("Quor_Launcher");
  if (!gtk_init_check(nullptr, nullptr)) {
    if (error != nullptr) {
      const char* display = g_getenv("WAYLAND_DISPLAY");
      if (display == nullptr || *display == '\0') display = g_getenv("DISPLAY");
      *error = std::string("GTK could not be initialised: cannot open the display ") +
               (display != nullptr ? display : "(none)");
    }
    return nullptr;
  }
  try {
    return new quor::platform::GtkPageHost();
  } catch (const std::exception& e) {
    if (error != nullptr) *error = e.what();
    return nullptr;
  }
}
