#pragma once
// A private X display for tests that open real windows.
//
//   XvfbDisplay display;            // Xvfb is up and accepting clients when this returns
//   run_process(..., {{"DISPLAY", display.name()}});   // a child program on it
//   // this process's own GTK code uses it too: DISPLAY now names it
//
// The server is `Xvfb -displayfd <fd> -screen 0 1280x800x24 -nolisten tcp`: it picks a free
// display number itself and reports it once it is ready, so two test programs running at once
// never collide and nobody polls for the socket (no xvfb-run needed). While the object lives,
// DISPLAY is set to it and WAYLAND_DISPLAY is unset in this process; the destructor puts both
// back and stops the server.
//
// GTK keeps its display connection until the process ends, so a test program that initialises
// GTK in-process should keep one XvfbDisplay for its whole run (a gtest Environment or a
// function-local static that outlives the tests) rather than one per test.
#include <string>
#include <sys/types.h>

namespace quor::test {

class XvfbDisplay {
 public:
  static constexpr int kWidth = 1280;
  static constexpr int kHeight = 800;

  // Throws std::runtime_error when Xvfb is missing or does not come up within a minute.
  XvfbDisplay();
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  // ":N", the value for DISPLAY.
  const std::string& name() const { return name_; }
  pid_t server_pid() const { return pid_; }

 private:
  void stop();

  std::string name_;
  pid_t pid_ = -1;
  bool had_display_ = false;
  std::string old_display_;
  bool had_wayland_ = false;
  std::string old_wayland_;
};

}  // namespace quor::test
