// The demo realm's game: a native stand-in for engine.exe.
//
// It reads "demo_game.ini" from its working folder (the client folder when the launcher starts
// it), with lines "name=value":
//   exit_code=N      end with code N (default 0)
//   exit_after_ms=N  ... after N milliseconds (default: when its window is closed, or at once
//                    without a window)
//   signal=N         end by signal N instead of an exit code
//   window=0|1       open a window (default 1 when a display is present)
// It writes "demo_game.log" beside the settings: its pid, working folder, the compatibility
// setting it inherited and the descriptors it holds, so tests can see how it was started.
#include <dirent.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>

namespace {

std::map<std::string, std::string> read_settings(const char* path) {
  std::map<std::string, std::string> settings;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) settings[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return settings;
}

int number(const std::map<std::string, std::string>& settings, const char* name, int fallback) {
  const auto found = settings.find(name);
  return found == settings.end() ? fallback : std::atoi(found->second.c_str());
}

std::string open_descriptors() {
  std::string list;
  if (DIR* folder = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(folder);
    while (const dirent* entry = ::readdir(folder)) {
      if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
      list += list.empty() ? "" : ",";
      list += entry->d_name;
    }
    ::closedir(folder);
  }
  return list;
}

void write_log() {
  char cwd[4096] = {};
  if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
  const char* compat = std::getenv("__COMPAT_LAYER");
  const std::string descriptors = open_descriptors();  // before the log adds its own
  std::ofstream log("demo_game.log", std::ios::trunc);
  log << "pid=" << ::getpid() << "\n"
      << "cwd=" << cwd << "\n"
      << "compat_layer=" << (compat != nullptr ? compat : "") << "\n"
      << "session_leader=" << (::getsid(0) == ::getpid() ? 1 : 0) << "\n"
      << "descriptors=" << descriptors << "\n";
}

[[noreturn]] void finish(const std::map<std::string, std::string>& settings) {
  const int signal_number = number(settings, "signal", 0);
  if (signal_number > 0) {
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
  }
  std::_Exit(number(settings, "exit_code", 0));
}

void show_window(const std::map<std::string, std::string>& settings, const char* cwd) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "OSMARIND (demo game)");
  gtk_window_set_default_size(GTK_WINDOW(window), 520, 240);
  const std::string text = std::string("The demo realm's game is running.\n\nStarted by the launcher in\n") +
                           cwd + "\n\nClose this window to end it.";
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_container_add(GTK_CONTAINER(window), label);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  const int after_ms = number(settings, "exit_after_ms", -1);
  if (after_ms >= 0) {
    g_timeout_add(static_cast<guint>(after_ms), [](gpointer) -> gboolean {
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }, nullptr);
  }
  gtk_widget_show_all(window);
  gtk_main();
}

}  // namespace

int main(int argc, char** argv) {
  write_log();
  const auto settings = read_settings("demo_game.ini");
  const bool display = std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr;
  if (number(settings, "window", display ? 1 : 0) != 0 && gtk_init_check(&argc, &argv)) {
    char cwd[4096] = {};
    if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
    show_window(settings, cwd);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(number(settings, "exit_after_ms", 0)));
  }
  finish(settings);
}
