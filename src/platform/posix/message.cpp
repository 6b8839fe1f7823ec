// Messages to the player outside the launcher window: a GTK dialog when a display is there, one
// line on standard error otherwise.
//
// GTK is loaded only when a dialog is actually shown, so the console modes neither pay for loading
// it at start-up nor need it installed: without it the message falls back to standard error.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/platform.h"

namespace quor::platform {
namespace {

// The few GTK 3 entry points a message dialog needs (plain C, stable ABI).
struct Gtk {
  int (*init_check)(int*, char***) = nullptr;
  void* (*message_dialog_new)(void*, int, int, int, const char*, ...) = nullptr;
  void (*window_set_title)(void*, const char*) = nullptr;
  int (*dialog_run)(void*) = nullptr;
  void (*widget_destroy)(void*) = nullptr;
  int (*events_pending)() = nullptr;
  int (*main_iteration)() = nullptr;
};

constexpr int kGtkMessageInfo = 0;
constexpr int kGtkMessageWarning = 1;
constexpr int kGtkButtonsOk = 1;

bool display_available() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

template <typename Function>
bool bind(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  return function != nullptr;
}

bool load_gtk(Gtk& gtk) {
  void* library = dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return false;
  return bind(library, "gtk_init_check", gtk.init_check) &&
         bind(library, "gtk_message_dialog_new", gtk.message_dialog_new) &&
         bind(library, "gtk_window_set_title", gtk.window_set_title) &&
         bind(library, "gtk_dialog_run", gtk.dialog_run) &&
         bind(library, "gtk_widget_destroy", gtk.widget_destroy) &&
         bind(library, "gtk_events_pending", gtk.events_pending) &&
         bind(library, "gtk_main_iteration", gtk.main_iteration);
}

bool show_dialog(const std::string& caption, const std::string& text, MessageKind kind) {
  Gtk gtk;
  if (!display_available() || !load_gtk(gtk) || !gtk.init_check(nullptr, nullptr)) return false;
  const int type = kind == MessageKind::warning ? kGtkMessageWarning : kGtkMessageInfo;
  void* dialog = gtk.message_dialog_new(nullptr, 0, type, kGtkButtonsOk, "%s", text.c_str());
  if (dialog == nullptr) return false;
  gtk.window_set_title(dialog, caption.c_str());
  gtk.dialog_run(dialog);
  gtk.widget_destroy(dialog);
  while (gtk.events_pending()) gtk.main_iteration();
  return true;
}

}  // namespace

void show_message(const std::string& caption, const std::string& text, MessageKind kind) {
  if (show_dialog(caption, text, kind)) return;
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
  std::fflush(stderr);
}

}  // namespace quor::platform
