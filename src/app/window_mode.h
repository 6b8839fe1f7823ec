#pragma once
// The launcher window: start-up, the page host's handlers, and shut-down.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/page_host.h"

namespace quor::app {

// Makes the page host; null with `error` set when there is none (no display, libraries missing).
using PageHostFactory =
    std::function<std::unique_ptr<platform::PageHost>(std::string& error)>;

// The whole window mode on the calling thread, which becomes the UI thread: start-up, the main
// loop until the window is destroyed, shut-down. Returns the exit code: 0 once the window has
// been shown (a view that failed to load included), 1 when no window could be opened.
int run_window_mode(const PageHostFactory& open_host);

// The colour the page is drawn on (its --bg, 0xRRGGBB), and with it the window before the page is.
constexpr std::uint32_t kPageBackgroundRgb = 0x060402;

// The window the launcher asks for.
platform::PageWindowOptions launcher_window_options();

// What the host hears: page messages, wake-ups, a failed view, the window going away.
platform::PageHostHandlers launcher_page_handlers();

// The error dialog shown when the view could not be created.
std::string view_failure_caption();
std::string view_failure_text(const platform::PageHostFailure& failure);

}  // namespace quor::app
