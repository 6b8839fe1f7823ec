#pragma once
// A page host without a window, for tests of the window mode: it records what the launcher asks
// of the window (scripts, wake-ups, drags, minimises, closes, dialogs) and runs its own small
// event loop. Page messages, wake-ups and closes are queued as tasks; the "UI thread" is whichever
// thread runs them -- run() for a whole window-mode run, or run_pending()/pump_until() on the test
// thread.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "platform/page_host.h"

namespace quor::test {

class RecordingPageHost : public platform::PageHost {
 public:
  struct Dialog {
    std::string caption;
    std::string text;
  };

  // Why open() fails for a host made with `open_result` false.
  static constexpr const char* kNoWindow = "the test's host opens no window";

  // `ready_on_open`: the view exists as soon as open() returns.
  explicit RecordingPageHost(bool ready_on_open = true, bool open_result = true)
      : ready_on_open_(ready_on_open), open_result_(open_result) {}

  // ---- PageHost ------------------------------------------------------------------------------
  // Fails with kNoWindow when the host was made with `open_result` false.
  bool open(const platform::PageWindowOptions& options, const platform::PageHostHandlers& handlers,
            std::string& error) override;
  bool view_ready() const override;
  void execute_script(const std::string& script) override;
  void post_wakeup() override;
  void post_close() override;
  void begin_move_drag() override;
  void minimize() override;
  void post_restore() override;
  void show_error_dialog(const std::string& caption, const std::string& text) override;
  // Answers with the next scripted choice (see script_folder_choice), or as a cancel when none is
  // left. Records the call either way.
  bool choose_folder(const std::string& title, const std::string& start_folder,
                     std::string& chosen) override;
  // Runs queued tasks until a close has been handled: on_destroy runs, then run() returns 0.
  int run() override;
  void release_view() override;
  // The desktop around the window: minimised from minimize() until a restore or a raise.
  void post_raise(const std::string& activation_token) override;
  bool minimized() const override;
  void post_notification(const std::string& title, const std::string& body) override;
  void post_taskbar_progress(double fraction) override;
  double text_scale() const override;

  // ---- The test's side -------------------------------------------------------------------------
  void set_view_ready(bool ready);
  // Whether open() makes the view ready at once (the default) or leaves it to the test.
  void set_ready_on_open(bool ready);
  // Any thread: queues a page message for the UI thread.
  void post_page_message(const std::string& text);
  // Any thread: the player changes the desktop's text size; the change is heard on the UI thread.
  void set_text_scale(double scale);
  // Any thread: queues a failure of the view, as the backend reports one.
  void post_view_failure(const platform::PageHostFailure& failure);
  // The calling thread acts as the UI thread: runs every task queued so far (a close among them
  // runs on_destroy). Returns how many ran.
  int run_pending();
  // Runs tasks as they come, those queued by the tasks themselves included, until `done` holds
  // or `bound` passed.
  bool pump_until(const std::function<bool()>& done,
                  std::chrono::milliseconds bound = std::chrono::seconds(120));
  // Waits, without running tasks, until `done` holds (checked whenever the host records
  // something) or `bound` passed. For tests whose UI thread is run().
  bool wait_until(const std::function<bool()>& done,
                  std::chrono::milliseconds bound = std::chrono::seconds(120)) const;

  // From now on post_wakeup() blocks its caller, unless it is the UI thread, until
  // release_wakeups(): a background thread that posts an event stops right there.
  // held_wakeups() counts the callers waiting.
  void hold_wakeups();
  void release_wakeups();
  int held_wakeups() const;
  // The next post_wakeup() throws a value that is no standard exception (after recording it).
  void throw_on_next_wakeup();

  // The player's answer to the next folder chooser: a folder, or std::nullopt for a cancel.
  void script_folder_choice(std::optional<std::string> folder);

  // What was recorded.
  bool opened() const;
  platform::PageWindowOptions options() const;
  std::vector<std::string> scripts() const;
  // The events the page received, parsed back from the scripts.
  std::vector<Json> events() const;
  std::vector<Json> events_of_type(const std::string& type) const;
  std::vector<Dialog> dialogs() const;
  // Each folder chooser opened: its title as caption, its start folder as text.
  std::vector<Dialog> folder_choosers() const;
  int wakeups_posted() const;
  int drags() const;
  int minimises() const;
  int restores() const;
  // Each raise's activation token; each notification as title and body; each taskbar progress.
  std::vector<std::string> raises() const;
  std::vector<Dialog> notifications() const;
  std::vector<double> taskbar_progress() const;
  int closes_posted() const;
  int view_releases() const;
  bool destroyed() const;

 private:
  void push_task(std::function<void()> task);
  void record(const std::function<void()>& change);
  std::deque<std::function<void()>> take_tasks();

  bool ready_on_open_;
  const bool open_result_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;
  platform::PageHostHandlers handlers_;
  double text_scale_ = 1.0;
  platform::PageWindowOptions options_;
  bool opened_ = false;
  bool view_ready_ = false;
  bool destroyed_ = false;
  std::vector<std::string> scripts_;
  std::vector<Dialog> dialogs_;
  std::vector<Dialog> folder_choosers_;
  std::deque<std::optional<std::string>> folder_choices_;
  int wakeups_ = 0;
  int drags_ = 0;
  int minimises_ = 0;
  int restores_ = 0;
  bool minimized_ = false;
  std::vector<std::string> raises_;
  std::vector<Dialog> notifications_;
  std::vector<double> taskbar_progress_;
  int closes_ = 0;
  int releases_ = 0;
  std::thread::id ui_thread_;  // the thread that last ran tasks
  bool hold_ = false;
  int held_ = 0;
  bool throw_next_ = false;
};

// A page host that forwards everything to `host`, which stays the test's: for code that takes
// ownership of the host it is given.
std::unique_ptr<platform::PageHost> borrow_host(RecordingPageHost& host);

// One test's window-mode state: a fresh process-wide state with `host` as the window's page host,
// opened with the launcher's own handlers and window options. On destruction every background
// thread is stopped and joined and the state is reset again.
class InstalledPageHost {
 public:
  explicit InstalledPageHost(RecordingPageHost& host);
  ~InstalledPageHost();
  InstalledPageHost(const InstalledPageHost&) = delete;
  InstalledPageHost& operator=(const InstalledPageHost&) = delete;
};

// The event a delivery script carries; throws when `script` is not one.
Json event_of_script(const std::string& script);

}  // namespace quor::test
