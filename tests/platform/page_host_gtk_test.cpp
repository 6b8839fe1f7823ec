// The GTK/WebKitGTK page host on a real X server (Xvfb) with the real web engine: the window it
// makes, both directions of the page channel, refused navigations, the cross-thread wake-up and
// close, the close path taken by signals, and the failures reported by step.
//
// The host is loaded the way the launcher loads it, through open_desktop_page_host, with the
// module named by QUOR_PAGE_HOST_MODULE because this program does not sit beside it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/page_host.h"
#include "support/process_runner.h"
#include "support/temp_dir.h"
#include "support/xvfb_display.h"

// In a sanitizer build, LeakSanitizer's exit-time scan of this program dies on WebKit's threads
// (its tracer faults while walking them) and turns every run into a failure; the address and
// undefined-behaviour checks still run. Only this program opts out.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }

namespace quor::test {
namespace {

namespace fs = std::filesystem;
using platform::PageHost;
using platform::PageHostFailure;
using platform::PageHostHandlers;
using platform::PageWindowOptions;
using Clock = std::chrono::steady_clock;

constexpr auto kBound = std::chrono::seconds(90);  // generous: the first view starts WebKit
constexpr const char kTitle[] = "OSMARIND Launcher";
constexpr const char kChildEnv[] = "QUOR_PAGE_HOST_TEST_CHILD";

std::string module_path() {
  const std::string launcher = QUOR_LAUNCHER_BINARY;
  return launcher.substr(0, launcher.rfind('/')) + "/quor_page_host_gtk.so";
}

std::string icon_png() {
  std::ifstream in(std::string(QUOR_SOURCE_DIR) + "/resources/icons/quor_256.png",
                   std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// One display for the whole program: GTK keeps its connection until the process ends.
class DisplayEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("QUOR_PAGE_HOST_MODULE", module_path().c_str(), 1);
    // The file chooser keeps its last folder in the desktop's settings; no session bus here.
    setenv("GSETTINGS_BACKEND", "memory", 1);
    // A child run of this program brings its display with it.
    if (std::getenv(kChildEnv) == nullptr) display_ = std::make_unique<XvfbDisplay>();
  }
  void TearDown() override { display_.reset(); }
  static std::string name() { return display_ ? display_->name() : ""; }

 private:
  static std::unique_ptr<XvfbDisplay> display_;
};
std::unique_ptr<XvfbDisplay> DisplayEnvironment::display_;
const auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new DisplayEnvironment);

// A page that says "ready" once loaded and offers post() and a record of the scripts it ran.
std::string test_page(const std::string& extra_script = "") {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>test</title></head><body>"
         "<p>Quor page host test</p><a id=\"away\" href=\"http://127.0.0.1:1/link\">away</a>"
         "<script>"
         "window.record = [];"
         "function post(text) { window.chrome.webview.postMessage(text); }"
         "window.addEventListener('load', function () { post('ready'); });" +
         extra_script + "</script></body></html>";
}

// One window with one page, run on this thread until it closes. Handlers see the session so a
// scenario can answer the page; a watchdog closes the window if a scenario never finishes.
class PageSession {
 public:
  explicit PageSession(std::string page) : profile_("quor-page-host") {
    options_.title = kTitle;
    options_.icon_png = icon_png();
    options_.user_data_folder = profile_ / "WebView";
    options_.page_html = std::move(page);
  }
  ~PageSession() {
    finish_watchdog();
    if (host_) host_->release_view();
  }

  PageWindowOptions& options() { return options_; }
  PageHost& host() { return *host_; }
  const std::string& profile() const { return profile_.path(); }

  std::function<void(const std::string&)> on_message;
  std::function<void()> on_wakeup;
  std::function<void(const PageHostFailure&)> on_failed;

  // Opens the window; false (with the reason in `error`) when the host could not be had.
  bool open(std::string& error) {
    host_ = platform::open_desktop_page_host(error);
    if (!host_) return false;
    PageHostHandlers handlers;
    handlers.on_page_message = [this](const std::string& text) {
      check_ui_thread();
      if (messages.empty()) first_message_ms = elapsed_ms();
      messages.push_back(text);
      if (on_message) on_message(text);
    };
    handlers.on_wakeup = [this] {
      check_ui_thread();
      if (on_wakeup) on_wakeup();
    };
    handlers.on_view_failed = [this](const PageHostFailure& failure) {
      check_ui_thread();
      failures.push_back(failure);
      if (on_failed) on_failed(failure);
    };
    handlers.on_destroy = [this] {
      check_ui_thread();
      ++destroys;
    };
    opened_at_ = Clock::now();
    return host_->open(options_, handlers, error);
  }

  // Runs the window until it closes, opening it first unless the test already has.
  void run() {
    std::string error;
    if (!host_) {
      ASSERT_TRUE(open(error)) << error;
    }
    watchdog_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!done_cv_.wait_for(lock, kBound, [this] { return done_; })) {
        timed_out = true;
        host_->post_close();
      }
    });
    run_result = host_->run();
    finish_watchdog();
    EXPECT_FALSE(timed_out) << "the scenario did not finish; messages so far: " << joined();
  }

  std::string joined() const {
    std::string all;
    for (const auto& m : messages) all += "[" + m + "]";
    return all;
  }
  double elapsed_ms() const {
    return std::chrono::duration<double, std::milli>(Clock::now() - opened_at_).count();
  }

  std::vector<std::string> messages;
  std::vector<PageHostFailure> failures;
  int destroys = 0;
  int run_result = -1;
  bool timed_out = false;
  bool wrong_thread = false;
  double first_message_ms = -1;

 private:
  void check_ui_thread() {
    if (std::this_thread::get_id() != ui_thread_) wrong_thread = true;
  }
  void finish_watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    if (watchdog_.joinable()) watchdog_.join();
  }

  TempDir profile_;
  PageWindowOptions options_;
  std::unique_ptr<PageHost> host_;
  std::thread::id ui_thread_ = std::this_thread::get_id();
  Clock::time_point opened_at_;
  std::thread watchdog_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
};

// Polls `condition` until it holds or the bound has passed.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = Clock::now() + kBound;
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

// ---- Processes of the web engine ----------------------------------------------------------

pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string state;
  pid_t parent = 0;
  rest >> state >> parent;
  return state == "Z" ? 0 : parent;  // a zombie is gone for our purposes
}

// Live WebKit web processes started (directly or through a sandbox launcher) by this process.
std::vector<pid_t> our_web_processes() {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream comm_file("/proc/" + std::to_string(pid) + "/comm");
    std::string comm;
    std::getline(comm_file, comm);
    if (comm.rfind("WebKitWebProces", 0) != 0) continue;
    for (pid_t up = parent_of(pid); up > 1; up = parent_of(up)) {
      if (up == getpid()) {
        found.push_back(pid);
        break;
      }
    }
  }
  closedir(proc);
  return found;
}

// ---- The page channel -----------------------------------------------------------------------

TEST(PageHostGtkChannel, PageMessagesArriveAsUtf8StringsAndOtherValuesAreDropped) {
  // Non-strings are interleaved with strings; the empty string is still a string.
  PageSession session(test_page(
      "window.addEventListener('load', function () {"
      "  post({ text: 'an object' }); post(42); post(null); post(['x']); post(true);"
      "  post('h\\u00e9llo \\u00b7 \\u9f8d \\ud83d\\udc09 \\\"quoted\\\"');"
      "  post('');"
      "  post('done');"
      "});"));
  session.on_message = [&](const std::string& text) {
    if (text == "done") session.host().post_close();
  };
  session.run();
  const std::vector<std::string> expected = {
      "ready", "h\xC3\xA9llo \xC2\xB7 \xE9\xBE\x8D \xF0\x9F\x90\x89 \"quoted\"", "", "done"};
  EXPECT_EQ(session.messages, expected);
  EXPECT_TRUE(session.failures.empty());
  EXPECT_FALSE(session.wrong_thread);
  std::printf("[ measure ] open() to the first page message: %.0f ms\n",
              session.first_message_ms);
}

TEST(PageHostGtkChannel, ScriptsRunInTheOrderTheyWereHandedOver) {
  PageSession session(test_page());
  std::string order;
  for (int i = 0; i < 100; ++i) order += (i == 0 ? "" : ",") + std::to_string(i);
  bool early_handed_over = false;
  session.on_message = [&](const std::string& text) {
    if (text == "ready") {
      for (int i = 0; i < 100; ++i) {
        session.host().execute_script("window.record.push(" + std::to_string(i) + ");");
      }
      session.host().execute_script("post('order:' + window.record.join(','));");
      session.host().execute_script("post('early:' + window.early);");
    } else if (text.rfind("early:", 0) == 0) {
      session.host().post_close();
    }
  };
  std::string error;
  // A script handed over as soon as the view exists, before the page has loaded, still reaches
  // the page, and before the ones handed over later.
  ASSERT_TRUE(session.open(error)) << error;
  ASSERT_TRUE(session.host().view_ready());
  session.host().execute_script("window.early = 'kept';");
  early_handed_over = true;
  session.run();
  ASSERT_TRUE(early_handed_over);
  const std::vector<std::string> expected = {"ready", "order:" + order, "early:kept"};
  EXPECT_EQ(session.messages, expected);
  EXPECT_TRUE(session.failures.empty());
}

// A web server on 127.0.0.1 that answers every request with a page announcing itself, so a
// navigation that was let through shows up as a request and as a message from the new page.
class LandingServer {
 public:
  LandingServer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    thread_ = std::thread([this] { serve(); });
  }
  ~LandingServer() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  const std::string& url() const { return url_; }
  int requests() const { return requests_.load(); }

 private:
  void serve() {
    while (!stop_) {
      pollfd waiting{listener_, POLLIN, 0};
      if (poll(&waiting, 1, 100) <= 0) continue;
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // The engine may open a connection ahead of a navigation it has not yet decided on; only
      // a request sent over it counts.
      char request[4096];
      ssize_t got = -1;
      while (!stop_) {
        pollfd readable{client, POLLIN, 0};
        if (poll(&readable, 1, 100) == 0) continue;
        got = recv(client, request, sizeof request, 0);
        break;
      }
      if (got <= 0) {
        close(client);
        continue;
      }
      ++requests_;
      const std::string reply =
          "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n"
          "<script>window.chrome.webview.postMessage('navigated:' + location.href);</script>";
      const ssize_t sent = send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      (void)sent;
      close(client);
    }
  }

  int listener_ = -1;
  std::string url_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

TEST(PageHostGtkChannel, NavigationsAwayFromThePageAreRefusedAndThePageKeepsRunning) {
  LandingServer server;
  PageSession session(test_page());
  const std::string away = server.url();
  session.on_message = [&](const std::string& text) {
    if (text == "ready") {
      // Every way a page leaves itself: assignment, link, form, new window, link to a new one.
      session.host().execute_script(
          "window.token = 'kept';"
          "location.href = '" + away + "/assigned';"
          "var link = document.getElementById('away'); link.href = '" + away + "/link';"
          "link.click();"
          "window.open('" + away + "/popup');"
          "var a = document.createElement('a'); a.href = '" + away + "/blank';"
          "a.target = '_blank'; document.body.appendChild(a); a.click();"
          "var f = document.createElement('form'); f.action = '" + away + "/form';"
          "document.body.appendChild(f); f.submit();"
          // Long enough for a navigation that was let through to replace this document, and
          // this timer with it.
          "setTimeout(function () {"
          "  post('alive:' + window.token + ':' + location.href);"
          "}, 1000);");
    } else {
      session.host().post_close();
    }
  };
  session.run();
  const std::vector<std::string> expected = {"ready", "alive:kept:about:blank"};
  EXPECT_EQ(session.messages, expected);
  EXPECT_EQ(server.requests(), 0);
  EXPECT_TRUE(session.failures.empty());
}

// ---- Threads --------------------------------------------------------------------------------

TEST(PageHostGtkThreads, WakeupsFromAnotherThreadRunOnTheUiThreadAndNoneIsLost) {
  PageSession session(test_page());
  // The other thread asks for a wake-up, then waits until the UI thread has seen its latest
  // round: a wake-up lost while an earlier one was running would stall it.
  constexpr int kRounds = 100;
  std::atomic<int> posted{0};
  std::atomic<int> seen{0};
  std::atomic<int> wakeups{0};
  std::atomic<bool> stalled{false};
  std::thread poster;
  session.on_wakeup = [&] {
    ++wakeups;
    seen.store(posted.load());
    // A handler that takes a moment (draining a queue): requests made meanwhile need a new one.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  session.on_message = [&](const std::string& text) {
    if (text != "ready") return;
    poster = std::thread([&] {
      for (int round = 1; round <= kRounds; ++round) {
        posted.store(round);
        session.host().post_wakeup();
        if (!eventually([&] { return seen.load() >= round; })) {
          stalled = true;
          break;
        }
      }
      // Many requests at once may merge but never into none.
      for (int i = 0; i < 1000; ++i) session.host().post_wakeup();
      posted.store(kRounds + 1);
      session.host().post_wakeup();
      if (!eventually([&] { return seen.load() == kRounds + 1; })) stalled = true;
      session.host().post_close();
    });
  };
  session.run();
  if (poster.joinable()) poster.join();
  EXPECT_FALSE(stalled) << "a wake-up was lost after " << seen.load() << " rounds";
  EXPECT_EQ(seen.load(), kRounds + 1);
  EXPECT_GE(wakeups.load(), kRounds + 1);
  EXPECT_LE(wakeups.load(), kRounds + 1 + 1000);
  EXPECT_FALSE(session.wrong_thread) << "on_wakeup ran off the UI thread";
}

TEST(PageHostGtkThreads, CloseFromAnotherThreadEndsRunOnceAndReleaseEndsTheWebProcess) {
  PageSession session(test_page());
  std::thread closer;
  session.on_message = [&](const std::string& text) {
    if (text != "ready") return;
    closer = std::thread([&] {
      session.host().post_close();
      session.host().post_close();
      session.host().post_close();
    });
  };
  session.run();
  if (closer.joinable()) closer.join();
  EXPECT_EQ(session.run_result, 0);
  EXPECT_EQ(session.destroys, 1);
  EXPECT_FALSE(session.wrong_thread);
  // The view stays until the shut-down releases it; then its web process goes.
  EXPECT_TRUE(session.host().view_ready());
  EXPECT_FALSE(our_web_processes().empty());
  session.host().release_view();
  EXPECT_FALSE(session.host().view_ready());
  EXPECT_TRUE(eventually([] { return our_web_processes().empty(); }))
      << "a web process outlived release_view()";
  session.host().execute_script("post('too late');");  // harmless once released
  session.host().post_close();
  EXPECT_EQ(session.destroys, 1);
}

// ---- The window -----------------------------------------------------------------------------

ProcessOutput x_tool(const std::string& tool, const std::vector<std::string>& args) {
  return run_process("/usr/bin/" + tool, args, {{"DISPLAY", DisplayEnvironment::name()}}, "",
                     60000);
}

TEST(PageHostGtkWindow, IsAFixedUndecoratedCentredWindowWithTitleAndIcon) {
  PageSession session(test_page());
  ProcessOutput info;
  ProcessOutput properties;
  ProcessOutput icon;
  std::thread looker;
  session.on_message = [&](const std::string& text) {
    if (text != "ready") return;
    looker = std::thread([&] {
      info = x_tool("xwininfo", {"-name", kTitle});
      properties = x_tool("xprop", {"-name", kTitle, "WM_NORMAL_HINTS", "_MOTIF_WM_HINTS",
                                    "_NET_WM_NAME"});
      icon = x_tool("xprop", {"-name", kTitle, "-len", "1000000000", "-notype", "_NET_WM_ICON"});
      session.host().post_close();
    });
  };
  session.run();
  if (looker.joinable()) looker.join();
  ASSERT_EQ(info.exit_code, 0) << info.err;
  const int x = (XvfbDisplay::kWidth - 1040) / 2;
  const int y = (XvfbDisplay::kHeight - 640) / 2;
  EXPECT_NE(info.out.find("Width: 1040\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Height: 640\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Absolute upper-left X:  " + std::to_string(x) + "\n"),
            std::string::npos)
      << info.out;
  EXPECT_NE(info.out.find("Absolute upper-left Y:  " + std::to_string(y) + "\n"),
            std::string::npos)
      << info.out;

  ASSERT_EQ(properties.exit_code, 0) << properties.err;
  const std::string& p = properties.out;
  EXPECT_NE(p.find("_NET_WM_NAME(UTF8_STRING) = \"OSMARIND Launcher\""), std::string::npos) << p;
  // Not resizable: the window manager is told the smallest and largest size are the same.
  EXPECT_NE(p.find("program specified minimum size: 1040 by 640"), std::string::npos) << p;
  EXPECT_NE(p.find("program specified maximum size: 1040 by 640"), std::string::npos) << p;
  // No frame: the Motif hints ask for no decorations (flags 0x2, decorations 0).
  EXPECT_NE(p.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0"), std::string::npos) << p;
  // The icon: the full 256 pixel image and smaller renderings for the window manager.
  ASSERT_EQ(icon.exit_code, 0) << icon.err;
  EXPECT_NE(icon.out.find("Icon (256 x 256)"), std::string::npos) << icon.out.substr(0, 200);
  EXPECT_NE(icon.out.find("Icon (32 x 32)"), std::string::npos) << icon.out.substr(0, 200);
}

// Mapped windows directly under the root (a popup menu is one), one id per line.
std::vector<std::string> visible_top_level_windows() {
  const ProcessOutput listed =
      x_tool("xdotool", {"search", "--onlyvisible", "--maxdepth", "1", "--name", ""});
  std::vector<std::string> visible;
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) visible.push_back(line);
  std::sort(visible.begin(), visible.end());
  return visible;
}

TEST(PageHostGtkWindow, ARightClickOpensNoContextMenu) {
  // The page hears the click; the menu the engine would add after it is what must not appear.
  // The page's second message comes after the engine has dealt with the click.
  PageSession session(test_page(
      "document.addEventListener('contextmenu', function () {"
      "  post('contextmenu');"
      "  setTimeout(function () { post('after-menu'); }, 0);"
      "});"));
  std::thread clicker;
  std::vector<std::string> before;
  std::vector<std::string> after;
  session.on_message = [&](const std::string& text) {
    if (text == "ready") {
      clicker = std::thread([&] {
        before = visible_top_level_windows();
        const ProcessOutput found = x_tool("xdotool", {"search", "--name", kTitle});
        const std::string window = found.out.substr(0, found.out.find('\n'));
        x_tool("xdotool", {"mousemove", "--window", window, "400", "300", "click", "3"});
      });
    } else if (text == "after-menu") {
      if (clicker.joinable()) clicker.join();
      clicker = std::thread([&] {
        after = visible_top_level_windows();
        session.host().post_close();
      });
    }
  };
  session.run();
  if (clicker.joinable()) clicker.join();
  ASSERT_EQ(session.messages.size(), 3u) << session.joined();
  EXPECT_EQ(after, before) << "a window appeared after the right click";
}

TEST(PageHostGtkWindow, RestoreFromAnotherThreadBringsAHiddenWindowBack) {
  // Without a window manager nothing iconifies a window; taking it off the screen from outside
  // stands in for that, and the game watcher's thread asks for it back.
  PageSession session(test_page());
  bool hidden = false;
  bool shown_again = false;
  std::thread watcher;
  const auto on_screen = [] {
    return !x_tool("xdotool", {"search", "--onlyvisible", "--name", kTitle}).out.empty();
  };
  session.on_message = [&](const std::string& text) {
    if (text != "ready") return;
    watcher = std::thread([&] {
      const ProcessOutput found = x_tool("xdotool", {"search", "--name", kTitle});
      x_tool("xdotool", {"windowunmap", found.out.substr(0, found.out.find('\n'))});
      hidden = eventually([&] { return !on_screen(); });
      session.host().post_restore();
      shown_again = eventually(on_screen);
      session.host().post_close();
    });
  };
  session.run();
  if (watcher.joinable()) watcher.join();
  EXPECT_TRUE(hidden);
  EXPECT_TRUE(shown_again) << "post_restore() left the window off the screen";
  EXPECT_FALSE(session.wrong_thread);
}

// ---- The desktop around the window ------------------------------------------------------------

// The colour at (x, y) of the window named kTitle, as "#RRGGBB"; the whole window goes to
// `screenshot` when one is named, for a look.
std::string window_pixel(int x, int y, const std::string& screenshot = "") {
  const ProcessOutput found = x_tool("xdotool", {"search", "--name", kTitle});
  const std::string window = found.out.substr(0, found.out.find('\n'));
  if (!screenshot.empty()) {
    const std::string launcher = QUOR_LAUNCHER_BINARY;
    const std::string artifacts = launcher.substr(0, launcher.rfind('/')) + "/artifacts";
    fs::create_directories(artifacts);
    x_tool("import", {"-window", window, artifacts + "/" + screenshot});
  }
  const ProcessOutput pixel = x_tool(
      "import", {"-window", window, "-crop", "1x1+" + std::to_string(x) + "+" + std::to_string(y),
                 "-depth", "8", "txt:-"});
  // "# ImageMagick pixel enumeration: ...", then "0,0: (58,31,107)  #3A1F6B  srgb(...)".
  const auto hash = pixel.out.find("  #");
  return hash == std::string::npos ? pixel.out + pixel.err : pixel.out.substr(hash + 2, 7);
}

// Before a page has drawn, and under a page that draws no background of its own, the player sees
// the colour the launcher asked for, not the theme's grey nor the engine's white: in the view,
// and in the window itself when there is no view at all.
TEST(PageHostGtkWindow, ThePagesColourFillsTheWindowUntilThePageHasDrawn) {
  constexpr std::uint32_t kColour = 0x3a1f6b;
  const std::string expected = "#3A1F6B";
  {
    SCOPED_TRACE("a page without a background");
    PageSession session(test_page());
    session.options().background_rgb = kColour;
    std::string seen;
    std::thread looker;
    session.on_message = [&](const std::string& text) {
      if (text != "ready") return;
      looker = std::thread([&] {
        eventually([&] { return (seen = window_pixel(700, 560, "host_background_view.png")) == expected; });
        session.host().post_close();
      });
    };
    session.run();
    if (looker.joinable()) looker.join();
    EXPECT_EQ(seen, expected);
  }
  {
    SCOPED_TRACE("no view: its profile folder is unusable");
    PageSession session(test_page());
    session.options().background_rgb = kColour;
    write_file(session.profile() + "/file", "not a folder");
    session.options().user_data_folder = session.profile() + "/file/WebView";
    std::string seen;
    std::thread looker;
    session.on_failed = [&](const PageHostFailure&) {
      looker = std::thread([&] {
        eventually([&] { return (seen = window_pixel(700, 560, "host_background_window.png")) == expected; });
        session.host().post_close();
      });
    };
    session.run();
    if (looker.joinable()) looker.join();
    EXPECT_EQ(seen, expected);
  }
}

// Minimised (without a window manager: taken off the screen from outside), the host says so;
// another start's raise brings the window back with that start's activation token on it.
TEST(PageHostGtkWindow, ARaiseBringsAMinimisedWindowBackWithTheStartsToken) {
  PageSession session(test_page());
  bool minimised = false;
  bool shown_again = false;
  bool restored_state = false;
  bool not_minimised_at_first = false;
  ProcessOutput startup_id;
  std::thread watcher;
  const auto on_screen = [] {
    return !x_tool("xdotool", {"search", "--onlyvisible", "--name", kTitle}).out.empty();
  };
  session.on_message = [&](const std::string& text) {
    if (text != "ready") return;
    watcher = std::thread([&] {
      not_minimised_at_first = !session.host().minimized();
      const ProcessOutput found = x_tool("xdotool", {"search", "--name", kTitle});
      x_tool("xdotool", {"windowunmap", found.out.substr(0, found.out.find('\n'))});
      minimised = eventually([&] { return session.host().minimized(); });
      session.host().post_raise("quor-test/Quor_Launcher/77-0-host_TIME4242");
      shown_again = eventually(on_screen);
      restored_state = eventually([&] { return !session.host().minimized(); });
      startup_id = x_tool("xprop", {"-name", kTitle, "_NET_STARTUP_ID"});
      session.host().post_close();
    });
  };
  session.run();
  if (watcher.joinable()) watcher.join();
  EXPECT_TRUE(not_minimised_at_first);
  EXPECT_TRUE(minimised) << "the host did not see the window go";
  EXPECT_TRUE(shown_again) << "post_raise() left the window off the screen";
  EXPECT_TRUE(restored_state);
  EXPECT_NE(startup_id.out.find("\"quor-test/Quor_Launcher/77-0-host_TIME4242\""), std::string::npos)
      << startup_id.out << startup_id.err;
  EXPECT_FALSE(session.wrong_thread);
}

// ---- The folder chooser ---------------------------------------------------------------------

constexpr const char kChooserTitle[] = "Quor test chooser";

// The chooser's window once it is on the screen; empty when none came.
std::string chooser_window() {
  std::string window;
  eventually([&] {
    const ProcessOutput found = x_tool("xdotool", {"search", "--onlyvisible", "--name", kChooserTitle});
    window = found.exit_code == 0 ? found.out.substr(0, found.out.find('\n')) : "";
    return !window.empty();
  });
  return window;
}

// What the player does in the chooser, through the X server: type a folder's path and press
// Return, or press Escape; or the window is closed while the chooser is open.
struct ChooserCase {
  const char* name;
  std::function<void(PageSession&, const std::string& window, const std::string& folder)> act;
  bool chosen;
};

TEST(PageHostGtkChooser, ThePlayerChoosesAFolderOrCancels) {
  TempDir dir("quor-chooser");
  const std::string start = dir / "start";
  const std::string target = dir / "Games with spaces/OSMARIND";
  fs::create_directories(start);
  fs::create_directories(target);
  const ChooserCase cases[] = {
      {"a typed folder",
       [](PageSession&, const std::string& window, const std::string& folder) {
         x_tool("xdotool", {"windowfocus", "--sync", window, "type", "--delay", "20", folder});
         x_tool("xdotool", {"windowfocus", "--sync", window, "key", "Return"});
       },
       true},
      {"cancelled",
       [](PageSession&, const std::string& window, const std::string&) {
         x_tool("xdotool", {"windowfocus", "--sync", window, "key", "Escape"});
       },
       false},
      {"the window closed meanwhile",
       [](PageSession& session, const std::string&, const std::string&) {
         session.host().post_close();
       },
       false},
  };
  for (const ChooserCase& c : cases) {
    SCOPED_TRACE(c.name);
    PageSession session(test_page());
    std::thread player;
    std::string window;
    bool returned = false;
    bool picked = false;
    std::string chosen;
    session.on_message = [&](const std::string& text) {
      if (text != "ready") return;
      player = std::thread([&] {
        window = chooser_window();
        if (!window.empty()) c.act(session, window, target);
      });
      picked = session.host().choose_folder(kChooserTitle, start, chosen);
      returned = true;
      session.host().post_close();
    };
    session.run();
    if (player.joinable()) player.join();
    EXPECT_FALSE(window.empty()) << "no chooser appeared";
    EXPECT_TRUE(returned);
    EXPECT_EQ(picked, c.chosen);
    if (c.chosen) {
      EXPECT_EQ(chosen, target);
    }
    EXPECT_EQ(session.destroys, 1);
    EXPECT_FALSE(session.wrong_thread);
  }
}

// ---- Failures -------------------------------------------------------------------------------

TEST(PageHostGtkFailures, UnusableProfileFolderIsAnEnvironmentFailureShownInAnErrorDialog) {
  PageSession session(test_page());
  write_file(session.profile() + "/file", "not a folder");
  session.options().user_data_folder = session.profile() + "/file/WebView";
  std::thread dismisser;
  std::string dialog;
  bool dialog_returned = false;
  session.on_failed = [&](const PageHostFailure&) {
    dismisser = std::thread([&] {
      eventually([&] {
        const ProcessOutput found = x_tool("xdotool", {"search", "--name", "Quor test failure"});
        dialog = found.exit_code == 0 ? found.out.substr(0, found.out.find('\n')) : "";
        return !dialog.empty();
      });
      if (!dialog.empty()) x_tool("xdotool", {"windowfocus", "--sync", dialog, "key", "Return"});
    });
    session.host().show_error_dialog("Quor test failure", "The profile folder is unusable.");
    dialog_returned = true;
    session.host().post_close();
  };
  session.run();
  if (dismisser.joinable()) dismisser.join();
  ASSERT_EQ(session.failures.size(), 1u);
  EXPECT_EQ(session.failures[0].step, "Environment");
  EXPECT_EQ(session.failures[0].code, static_cast<std::uint32_t>(ENOTDIR));
  EXPECT_NE(session.failures[0].detail.find(session.profile() + "/file/WebView"),
            std::string::npos)
      << session.failures[0].detail;
  EXPECT_FALSE(dialog.empty()) << "no error dialog appeared";
  EXPECT_TRUE(dialog_returned);
  EXPECT_FALSE(session.host().view_ready());
  EXPECT_TRUE(session.messages.empty());
  EXPECT_EQ(session.destroys, 1);
}

TEST(PageHostGtkFailures, AWebProcessThatDiesIsAControllerFailure) {
  PageSession session(test_page());
  std::vector<pid_t> killed;
  session.on_message = [&](const std::string& text) {
    if (text != "ready") return;
    killed = our_web_processes();
    for (const pid_t pid : killed) kill(pid, SIGKILL);
  };
  session.on_failed = [&](const PageHostFailure&) { session.host().post_close(); };
  session.run();
  ASSERT_FALSE(killed.empty()) << "no web process found";
  ASSERT_EQ(session.failures.size(), 1u);
  EXPECT_EQ(session.failures[0].step, "Controller");
  EXPECT_EQ(session.failures[0].code, 0u);  // the engine's "crashed" reason
  EXPECT_NE(session.failures[0].detail.find("crashed"), std::string::npos);
}

// ---- Loading the host -----------------------------------------------------------------------

TEST(PageHostGtkLoader, WithoutADisplayOrAModuleNoHostIsMade) {
  const std::string display = DisplayEnvironment::name();
  std::string error;
  unsetenv("DISPLAY");
  EXPECT_EQ(platform::open_desktop_page_host(error), nullptr);
  EXPECT_NE(error.find("No display"), std::string::npos) << error;

  setenv("DISPLAY", display.c_str(), 1);
  setenv("QUOR_PAGE_HOST_MODULE", "/nonexistent/quor_page_host_gtk.so", 1);
  EXPECT_EQ(platform::open_desktop_page_host(error), nullptr);
  setenv("QUOR_PAGE_HOST_MODULE", module_path().c_str(), 1);
  EXPECT_NE(error.find("Cannot load the page host module"), std::string::npos) << error;
  EXPECT_NE(error.find("/nonexistent/quor_page_host_gtk.so"), std::string::npos) << error;
}

// ---- Opening a folder in the file manager ---------------------------------------------------

// A stand-in xdg-open first on PATH: it appends one line per start: its argument count, its first
// argument, where its standard streams lead, its parent and its session. Before that it lists its
// open descriptors in descriptors(), one "number target" line each.
class FakeXdgOpen {
 public:
  FakeXdgOpen() : old_path_(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "") {
    write_file(dir_ / "bin/xdg-open",
               "#!/bin/sh\n"
               "for f in /proc/$$/fd/*; do printf '%s %s\\n' \"${f##*/}\" \"$(readlink \"$f\")\"; "
               "done > '" + descriptors() + "'\n"
               "set -- \"$#\" \"$1\" \"$(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) "
               "$(readlink /proc/$$/fd/2)\" \"$(cut -d' ' -f4,6 /proc/$$/stat)\" \"$$\"\n"
               "printf '%s|%s|%s|%s|%s\\n' \"$@\" >> '" + log() + "'\n");
    chmod((dir_ / "bin/xdg-open").c_str(), 0755);
    setenv("PATH", (dir_.path() + "/bin:" + old_path_).c_str(), 1);
  }
  ~FakeXdgOpen() { setenv("PATH", old_path_.c_str(), 1); }
  std::string log() const { return dir_ / "log"; }
  std::string descriptors() const { return dir_ / "descriptors"; }
  std::string folder(const std::string& name) const { return dir_ / name; }
  const std::string& root() const { return dir_.path(); }

 private:
  TempDir dir_{"quor-open"};
  std::string old_path_;
};

TEST(DesktopOpen, AFolderGoesToXdgOpenAsAFileUriStartedDetachedWithoutAShell) {
  FakeXdgOpen fake;
  write_file(fake.folder("My Games \xC3\xBC#1/keep"), "x");
  write_file(fake.folder("a file"), "x");
  EXPECT_FALSE(platform::open_folder_in_desktop(fake.folder("missing")));
  EXPECT_FALSE(platform::open_folder_in_desktop(fake.folder("a file")));
  EXPECT_FALSE(platform::open_folder_in_desktop(""));
  ASSERT_TRUE(platform::open_folder_in_desktop(fake.folder("My Games \xC3\xBC#1")));

  ASSERT_TRUE(eventually([&] { return file_exists(fake.log()); }));
  std::string line;
  ASSERT_TRUE(eventually([&] {
    line = read_file(fake.log());
    return !line.empty() && line.back() == '\n';
  }));
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  std::vector<std::string> fields;
  std::istringstream split(line.substr(0, line.size() - 1));
  for (std::string field; std::getline(split, field, '|');) fields.push_back(field);
  ASSERT_EQ(fields.size(), 5u) << line;
  EXPECT_EQ(fields[0], "1");
  EXPECT_EQ(fields[1], "file://" + fake.root() + "/My%20Games%20%C3%BC%231");
  EXPECT_EQ(fields[2], "/dev/null /dev/null /dev/null");
  // Parent and session: not a child of ours (no zombie to reap), in a session it leads.
  std::istringstream ids(fields[3]);
  long parent = 0;
  long session_id = 0;
  ids >> parent >> session_id;
  EXPECT_NE(parent, static_cast<long>(getpid()));
  EXPECT_EQ(std::to_string(session_id), fields[4]);
}

// Descriptors of ours without close-on-exec, as a library may leave them: the file manager gets
// none of them, whatever they lead to.
TEST(DesktopOpen, TheFileManagerGetsNoneOfOurDescriptors) {
  FakeXdgOpen fake;
  write_file(fake.folder("client/keep"), "x");
  int sockets[2] = {-1, -1};
  int pipe_ends[2] = {-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const std::vector<int> ours = {sockets[0], sockets[1], pipe_ends[1],
                                 ::open("/dev/urandom", O_RDONLY),
                                 ::open("/proc/meminfo", O_RDONLY)};
  std::vector<std::string> targets;
  for (const int fd : ours) {
    ASSERT_GE(fd, 0);
    char target[256] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
    targets.emplace_back(target);
  }

  const bool opened = platform::open_folder_in_desktop(fake.folder("client"));
  const bool reported = eventually([&] {
    const std::string line = file_exists(fake.log()) ? read_file(fake.log()) : "";
    return !line.empty() && line.back() == '\n';
  });
  for (const int fd : ours) ::close(fd);
  ::close(pipe_ends[0]);
  ASSERT_TRUE(opened);
  ASSERT_TRUE(reported);

  std::istringstream lines(read_file(fake.descriptors()));
  std::string number;
  std::string target;
  int listed = 0;
  while (lines >> number >> target) {
    ++listed;
    for (const std::string& leaked : targets) {
      EXPECT_NE(target, leaked) << "descriptor " << number << " of ours reached the file manager";
    }
  }
  EXPECT_GE(listed, 3) << "the standard streams at least";
}

TEST(DesktopOpen, NothingToStartIsAFailure) {
  TempDir empty("quor-open-path");
  TempDir folder("quor-open-folder");
  const std::string old_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  setenv("PATH", empty.path().c_str(), 1);
  const bool opened = platform::open_folder_in_desktop(folder.path());
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_FALSE(opened);
}

// ---- A fresh process: signals and a display that is not there -----------------------------

// Runs this program again with only PageHostGtkChild selected; `mode` tells it what to do. Its
// standard output is read line by line; `on_line` sees each line as it comes.
struct ChildRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

ChildRun run_child(const std::string& mode, const std::string& display,
                   const std::function<void(pid_t, const std::string&)>& on_line) {
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  const std::string self = "/proc/self/exe";
  const std::string filter = "--gtest_filter=PageHostGtkChild.*";
  const std::string env_mode = std::string(kChildEnv) + "=" + mode;
  const std::string env_display = "DISPLAY=" + display;
  const std::string env_module = "QUOR_PAGE_HOST_MODULE=" + module_path();
  std::vector<std::string> env_texts = {env_mode, env_display, env_module, "HOME=/tmp",
                                        "PATH=/usr/bin:/bin"};
  if (const char* lsan = std::getenv("LSAN_OPTIONS")) env_texts.push_back(std::string("LSAN_OPTIONS=") + lsan);
  std::vector<char*> envp;
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe(1024, '\0');
  exe.resize(static_cast<std::size_t>(readlink(self.c_str(), exe.data(), exe.size())));
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    execle(exe.c_str(), exe.c_str(), filter.c_str(), static_cast<char*>(nullptr), envp.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  ChildRun run;
  std::string pending;
  bool out_open = true;
  bool err_open = true;
  const auto deadline = Clock::now() + kBound;
  while ((out_open || err_open) && Clock::now() < deadline) {
    pollfd fds[2] = {{out_pipe[0], static_cast<short>(out_open ? POLLIN : 0), 0},
                     {err_pipe[0], static_cast<short>(err_open ? POLLIN : 0), 0}};
    if (poll(fds, 2, 1000) <= 0) continue;
    char buffer[4096];
    if (fds[0].revents != 0) {
      const ssize_t got = read(out_pipe[0], buffer, sizeof buffer);
      if (got <= 0) {
        out_open = false;
      } else {
        run.out.append(buffer, static_cast<std::size_t>(got));
        pending.append(buffer, static_cast<std::size_t>(got));
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
          on_line(pid, pending.substr(0, nl));
          pending.erase(0, nl + 1);
        }
      }
    }
    if (fds[1].revents != 0) {
      const ssize_t got = read(err_pipe[0], buffer, sizeof buffer);
      if (got <= 0) {
        err_open = false;
      } else {
        run.err.append(buffer, static_cast<std::size_t>(got));
      }
    }
  }
  if (out_open || err_open) kill(pid, SIGKILL);
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// What the child does. Not a test of its own: it is skipped unless this program started itself.
TEST(PageHostGtkChild, Run) {
  const char* mode = std::getenv(kChildEnv);
  if (mode == nullptr) GTEST_SKIP() << "runs only as a child of the signal and display tests";
  if (std::string(mode) == "open") {
    std::string error;
    auto host = platform::open_desktop_page_host(error);
    std::printf("open-result %s\n", host ? "host" : error.c_str());
    return;
  }
  PageSession session(test_page());
  session.on_message = [&](const std::string& text) {
    std::printf("message %s\n", text.c_str());
    std::fflush(stdout);
  };
  session.run();
  std::printf("destroys %d run %d\n", session.destroys, session.run_result);
  std::fflush(stdout);
}

class PageHostGtkSignal : public ::testing::TestWithParam<int> {};

TEST_P(PageHostGtkSignal, ClosesTheWindowThroughTheClosePath) {
  const int signal_number = GetParam();
  bool sent = false;
  const ChildRun child = run_child("run", DisplayEnvironment::name(),
                                   [&](pid_t pid, const std::string& line) {
                                     if (line == "message ready" && !sent) {
                                       sent = true;
                                       kill(pid, signal_number);
                                     }
                                   });
  ASSERT_TRUE(sent) << child.out << child.err;
  EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
  EXPECT_NE(child.out.find("destroys 1 run 0\n"), std::string::npos) << child.out << child.err;
}

INSTANTIATE_TEST_SUITE_P(Signals, PageHostGtkSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == SIGTERM ? std::string("Term")
                                                        : std::string("Int");
                         });

TEST(PageHostGtkLoader, ADisplayThatCannotBeOpenedIsAClearError) {
  // A display number nobody serves; GTK may be initialised only once per process, so the
  // attempt happens in a fresh one.
  const ChildRun child = run_child("open", ":4095", [](pid_t, const std::string&) {});
  EXPECT_EQ(child.exit_code, 0) << child.err;
  EXPECT_NE(child.out.find("open-result GTK could not be initialised: cannot open the display :4095"),
            std::string::npos)
      << child.out << child.err;
}

}  // namespace
}  // namespace quor::test
