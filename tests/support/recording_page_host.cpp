/*
 * Stands in for the launcher's window by writing each request into fields under one mutex and by
 * queueing callbacks as tasks for whichever thread acts as the UI thread. Changes go through
 * record() or push_task(), which lock, modify and then notify one condition variable shared by the
 * event loop, the waiting helpers and held wake-ups. Tasks and the test's conditions run with the
 * mutex released, so they may call back into the host. The handlers come from open(), and tasks
 * look them up only when they run. At the end, a forwarding wrapper and a scope object put such a
 * host into code that expects a page host.
 */
#include "support/recording_page_host.h"

#include <stdexcept>

#include "app/app_state.h"
#include "app/window_mode.h"
#include <utility>

namespace quor::test {

namespace {
constexpr const char* kScriptHead = "window.onHostEvent && window.onHostEvent(";
constexpr const char* kScriptTail = ");";
}  // namespace

Json event_of_script(const std::string& script) {
  const std::string head = kScriptHead;
  const std::string tail = kScriptTail;
  // The size check comes first so that head and tail cannot overlap in a short script, and so that
  // the second compare does not start before the beginning. With a head of 41 characters and a
  // tail of 2, a 55-character script leaves the 12 characters of {"type":"x"} to parse.
  if (script.size() < head.size() + tail.size() || script.compare(0, head.size(), head) != 0 ||
      script.compare(script.size() - tail.size(), tail.size(), tail) != 0) {
    throw std::runtime_error("not an event delivery: " + script);
  }
  return Json::parse(script.substr(head.size(), script.size() - head.size() - tail.size()));
}

bool RecordingPageHost::open(const platform::PageWindowOptions& options,
                             const platform::PageHostHandlers& handlers, std::string& error) {
  if (!open_result_) error = kNoWindow;
  // Options and handlers are kept even when the open fails, so a test can still inspect what was
  // asked for.
  record([&] {
    options_ = options;
    handlers_ = handlers;
    opened_ = open_result_;
    view_ready_ = open_result_ && ready_on_open_;
  });
  return open_result_;
}

bool RecordingPageHost::view_ready() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return view_ready_;
}

void RecordingPageHost::execute_script(const std::string& script) {
  record([&] { scripts_.push_back(script); });
}

void RecordingPageHost::post_wakeup() {
  bool throw_now = false;
  {
    // The count and the one-shot throw flag are settled before any blocking, so a held caller is
    // already counted and keeps its own throw.
    std::unique_lock<std::mutex> lock(mutex_);
    ++wakeups_;
    throw_now = throw_next_;
    throw_next_ = false;
    // The UI thread is exempt because it could otherwise block itself with nobody left to run its
    // tasks. held_ is announced before the wait, so a test in wait_until() can see that a caller
    // has stopped here.
    if (hold_ && std::this_thread::get_id() != ui_thread_) {
      ++held_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return !hold_; });
      --held_;
    }
  }
  changed_.notify_all();
  // An int is thrown, which a handler for std::exception does not catch. The wake-up has been
  // counted by now, but no task is queued for it.
  if (throw_now) throw 7;
  push_task([this] {
    if (handlers_.on_wakeup) handlers_.on_wakeup();
  });
}

void RecordingPageHost::post_close() {
  record([&] { ++closes_; });
  // Every request is counted, but only the first close task to run calls on_destroy. destroyed_ is
  // set before that call, so destroyed() can already be true while the handler is still running.
  push_task([this] {
    bool first = false;
    record([&] {
      first = !destroyed_;
      destroyed_ = true;
    });
    if (first && handlers_.on_destroy) handlers_.on_destroy();
  });
}

void RecordingPageHost::hold_wakeups() {
  record([&] { hold_ = true; });
}

void RecordingPageHost::release_wakeups() {
  // The notification sent by record() is what lets the callers blocked in post_wakeup() go on.
  record([&] { hold_ = false; });
}

int RecordingPageHost::held_wakeups() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return held_;
}

void RecordingPageHost::throw_on_next_wakeup() {
  record([&] { throw_next_ = true; });
}

void RecordingPageHost::begin_move_drag() {
  record([&] { ++drags_; });
}

void RecordingPageHost::minimize() {
  record([&] {
    ++minimises_;
    minimized_ = true;
  });
}

void RecordingPageHost::post_restore() {
  record([&] {
    ++restores_;
    minimized_ = false;
  });
}

void RecordingPageHost::post_raise(const std::string& activation_token) {
  // A raise also ends the minimised state, but it does not count as a restore.
  record([&] {
    raises_.push_back(activation_token);
    minimized_ = false;
  });
}

bool RecordingPageHost::minimized() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return minimized_;
}

void RecordingPageHost::post_notification(const std::string& title, const std::string& body) {
  record([&] { notifications_.push_back({title, body}); });
}

void RecordingPageHost::post_taskbar_progress(double fraction) {
  record([&] { taskbar_progress_.push_back(fraction); });
}

std::vector<std::string> RecordingPageHost::raises() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return raises_;
}

std::vector<RecordingPageHost::Dialog> RecordingPageHost::notifications() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return notifications_;
}

std::vector<double> RecordingPageHost::taskbar_progress() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return taskbar_progress_;
}

void RecordingPageHost::show_error_dialog(const std::string& caption, const std::string& text) {
  record([&] { dialogs_.push_back({caption, text}); });
}

bool RecordingPageHost::choose_folder(const std::string& title, const std::string& start_folder,
                                      std::string& chosen) {
  // Stays empty both when no choice is left and when the scripted choice is a cancel; either way
  // the call returns false and leaves `chosen` as it was. Only the scripted cancel uses up an
  // entry.
  std::optional<std::string> answer;
  record([&] {
    folder_choosers_.push_back({title, start_folder});
    if (!folder_choices_.empty()) {
      answer = folder_choices_.front();
      folder_choices_.pop_front();
    }
  });
  if (!answer) return false;
  chosen = *answer;
  return true;
}

void RecordingPageHost::script_folder_choice(std::optional<std::string> folder) {
  record([&] { folder_choices_.push_back(std::move(folder)); });
}

std::vector<RecordingPageHost::Dialog> RecordingPageHost::folder_choosers() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return folder_choosers_;
}

int RecordingPageHost::run() {
  // Set before the first task, so that wake-ups posted from handlers on this thread are not held.
  record([&] { ui_thread_ = std::this_thread::get_id(); });
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Covers a close handled before run() was entered, where waiting for another task could last
      // forever.
      if (destroyed_ && tasks_.empty()) return 0;
      changed_.wait(lock, [this] { return !tasks_.empty(); });
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Runs without the lock, because tasks such as the close take the same non-recursive mutex
    // themselves.
    task();
    const std::lock_guard<std::mutex> lock(mutex_);
    // The window is gone: the loop ends; tasks queued after the close are never run.
    if (destroyed_) return 0;
  }
}

void RecordingPageHost::release_view() {
  record([&] {
    view_ready_ = false;
    ++releases_;
  });
}

void RecordingPageHost::set_view_ready(bool ready) {
  record([&] { view_ready_ = ready; });
}

void RecordingPageHost::set_ready_on_open(bool ready) {
  record([&] { ready_on_open_ = ready; });
}

void RecordingPageHost::post_page_message(const std::string& text) {
  // The text is copied into the task, since the caller's string may be gone by the time it runs.
  // The handler is looked up then too, so a message posted before open() can still be delivered.
  push_task([this, text] {
    if (handlers_.on_page_message) handlers_.on_page_message(text);
  });
}

double RecordingPageHost::text_scale() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return text_scale_;
}

void RecordingPageHost::set_text_scale(double scale) {
  {
    // The new scale is visible at once and the handler is told later without a value, so it has to
    // ask text_scale(). Two quick changes cause two calls that may both see the second scale. The
    // lock ends before push_task(), which takes it again.
    const std::lock_guard<std::mutex> lock(mutex_);
    text_scale_ = scale;
  }
  push_task([this] {
    if (handlers_.on_text_scale_changed) handlers_.on_text_scale_changed();
  });
}

void RecordingPageHost::post_view_failure(const platform::PageHostFailure& failure) {
  push_task([this, failure] {
    if (handlers_.on_view_failed) handlers_.on_view_failed(failure);
  });
}

int RecordingPageHost::run_pending() {
  // Tasks queued while this batch runs wait for the next call. Unlike run(), the batch does not
  // stop at a close: tasks behind it still run.
  std::deque<std::function<void()>> batch = take_tasks();
  for (auto& task : batch) task();
  return static_cast<int>(batch.size());
}

bool RecordingPageHost::pump_until(const std::function<bool()>& done,
                                   std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // Drains until a batch comes back empty, so `done` is judged after follow-up tasks have run
    // too. The deadline is checked after `done`, so a bound of zero still gives one full pass.
    while (run_pending() > 0) {
    }
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Woken by a new task, and at least every 50 ms for conditions on state the host does not
    // record (a flag another thread clears after its last event).
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before sleeping, so a task queued since the drain is not missed.
    changed_.wait_for(lock, std::chrono::milliseconds(50), [this] { return !tasks_.empty(); });
  }
}

bool RecordingPageHost::wait_until(const std::function<bool()>& done,
                                   std::chrono::milliseconds bound) const {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // Called without the lock, so the condition may use the host's getters.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Woken by every recorded change, and at least every 50 ms for conditions on state the host
    // does not record (a file, a flag).
    std::unique_lock<std::mutex> lock(mutex_);
    // There is no predicate, so a change made between the check and this wait can go unnoticed;
    // the 50 ms limit then bounds the delay.
    changed_.wait_for(lock, std::chrono::milliseconds(50));
  }
}

bool RecordingPageHost::opened() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return opened_;
}

platform::PageWindowOptions RecordingPageHost::options() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return options_;
}

std::vector<std::string> RecordingPageHost::scripts() const {
  // Returns a copy, as the other list getters do, so the caller can walk it while other threads go
  // on recording.
  const std::lock_guard<std::mutex> lock(mutex_);
  return scripts_;
}

std::vector<Json> RecordingPageHost::events() const {
  std::vector<Json> events;
  // A single recorded script that is not an event delivery makes the whole call throw.
  for (const std::string& script : scripts()) events.push_back(event_of_script(script));
  return events;
}

std::vector<Json> RecordingPageHost::events_of_type(const std::string& type) const {
  std::vector<Json> matching;
  for (Json& event : events()) {
    if (event.value("type", std::string()) == type) matching.push_back(std::move(event));
  }
  return matching;
}

std::vector<RecordingPageHost::Dialog> RecordingPageHost::dialogs() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return dialogs_;
}

int RecordingPageHost::wakeups_posted() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Includes wake-ups that were held or that threw, so it can exceed the number of on_wakeup
  // calls.
  return wakeups_;
}

int RecordingPageHost::drags() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return drags_;
}

int RecordingPageHost::restores() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return restores_;
}

int RecordingPageHost::minimises() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return minimises_;
}

int RecordingPageHost::closes_posted() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return closes_;
}

int RecordingPageHost::view_releases() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return releases_;
}

bool RecordingPageHost::destroyed() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return destroyed_;
}

void RecordingPageHost::push_task(std::function<void()> task) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  // Wakes all waiters because they share one variable but wait for different things; waking just
  // one could pick a thread whose condition still fails.
  changed_.notify_all();
}

void RecordingPageHost::record(const std::function<void()>& change) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Runs under the mutex, so a change may only touch fields; calling a host method that locks
    // would deadlock.
    change();
  }
  changed_.notify_all();
}

std::deque<std::function<void()>> RecordingPageHost::take_tasks() {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Taking the tasks makes the caller the UI thread, even when the queue is empty, and happens
  // under the same lock as the swap.
  ui_thread_ = std::this_thread::get_id();
  std::deque<std::function<void()>> batch;
  batch.swap(tasks_);
  return batch;
}

namespace {

class BorrowedHost : public platform::PageHost {
 public:
  // Holds only a reference: destroying the wrapper leaves the host and its records alone, but the
  // host must outlive the wrapper.
  explicit BorrowedHost(RecordingPageHost& host) : host_(host) {}
  bool open(const platform::PageWindowOptions& options, const platform::PageHostHandlers& handlers,
            std::string& error) override {
    return host_.open(options, handlers, error);
  }
  bool view_ready() const override { return host_.view_ready(); }
  void execute_script(const std::string& script) override { host_.execute_script(script); }
  void post_wakeup() override { host_.post_wakeup(); }
  void post_close() override { host_.post_close(); }
  void begin_move_drag() override { host_.begin_move_drag(); }
  void minimize() override { host_.minimize(); }
  void post_restore() override { host_.post_restore(); }
  void post_raise(const std::string& token) override { host_.post_raise(token); }
  bool minimized() const override { return host_.minimized(); }
  void post_notification(const std::string& title, const std::string& body) override {
    host_.post_notification(title, body);
  }
  void post_taskbar_progress(double fraction) override { host_.post_taskbar_progress(fraction); }
  double text_scale() const override { return host_.text_scale(); }
  void show_error_dialog(const std::string& caption, const std::string& text) override {
    host_.show_error_dialog(caption, text);
  }
  bool choose_folder(const std::string& title, const std::string& start_folder,
                     std::string& chosen) override {
    return host_.choose_folder(title, start_folder, chosen);
  }
  int run() override { return host_.run(); }
  void release_view() override { host_.release_view(); }

 private:
  RecordingPageHost& host_;
};

}  // namespace

std::unique_ptr<platform::PageHost> borrow_host(RecordingPageHost& host) {
  return std::make_unique<BorrowedHost>(host);
}

InstalledPageHost::InstalledPageHost(RecordingPageHost& host) {
  // The reset has to come first, as it would otherwise wipe the page host set next. The state
  // holds a plain pointer, so the host must outlive this object.
  app::reset_app_state();
  app::app_state().page_host = &host;
  std::string error;
  // The result is not looked at: a host made to fail its open is still installed, and opened()
  // tells the test which case it has.
  host.open(app::launcher_window_options(), app::launcher_page_handlers(), error);
}

InstalledPageHost::~InstalledPageHost() { app::reset_app_state(); }

}  // namespace quor::test
