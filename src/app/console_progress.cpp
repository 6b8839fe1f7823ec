#include "app/console_progress.h"

namespace quor::app {

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

}  // namespace

std::string format_progress(const patch::TelemetryEvent& event) {
  char text[256];
  std::snprintf(text, sizeof text, "%s  files %llu/%llu  chunks %llu/%llu  %.1f MiB/s",
                event.phase.c_str(), static_cast<unsigned long long>(event.files_done),
                static_cast<unsigned long long>(event.files_total),
                static_cast<unsigned long long>(event.chunks_done),
                static_cast<unsigned long long>(event.chunks_total), event.mbps);
  return text;
}

void draw_progress(ProgressLine& line, const patch::TelemetryEvent& event) {
  const auto now = std::chrono::steady_clock::now();
  const bool phase_changed = !line.shown || event.phase != line.last_phase;
  if (!phase_changed && now - line.last_draw < kRedrawInterval) return;
  // Carriage return, the text, then "erase to end of line" for a shorter text than the last.
  std::fprintf(line.out, "\r%s\x1b[K", format_progress(event).c_str());
  std::fflush(line.out);
  line.shown = true;
  line.last_phase = event.phase;
  line.last_draw = now;
}

void end_progress(ProgressLine& line) {
  if (!line.shown) return;
  std::fputc('\n', line.out);
  std::fflush(line.out);
  line.shown = false;
}

void clear_progress(ProgressLine& line) {
  if (!line.shown) return;
  std::fputs("\r\x1b[K", line.out);
  std::fflush(line.out);
  line.shown = false;
}

patch::TelemetryCallback progress_callback(ProgressLine& line) {
  return [&line](const patch::TelemetryEvent& event) {
    if (event.phase == "ready" || event.phase == "error") {
      clear_progress(line);
    } else {
      draw_progress(line, event);
    }
  };
}

}  // namespace quor::app
