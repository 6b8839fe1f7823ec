#include "app/console_progress.h"

namespace quor::app {

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

// "m:ss", or "h:mm:ss" from an hour on; "--:--" while there is no pace to go by.
std::string format_time_left(std::uint64_t done, std::uint64_t total, double seconds) {
  if (done == 0 || seconds <= 0 || done > total) return "--:--";
  const auto left = static_cast<unsigned long long>(
      static_cast<double>(total - done) * seconds / static_cast<double>(done) + 0.5);
  char text[32];
  if (left >= 3600) {
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", left / 3600, left / 60 % 60, left % 60);
  } else {
    std::snprintf(text, sizeof text, "%llu:%02llu", left / 60, left % 60);
  }
  return text;
}

std::string format_apply_progress(const patch::TelemetryEvent& event, double phase_seconds) {
  char text[256];
  std::snprintf(text, sizeof text, "applying  files %llu/%llu  %.1f/%.1f MiB  ETA %s",
                static_cast<unsigned long long>(event.files_applied),
                static_cast<unsigned long long>(event.files_to_apply),
                static_cast<double>(event.bytes_applied) / 1048576.0,
                static_cast<double>(event.bytes_to_apply) / 1048576.0,
                format_time_left(event.bytes_applied, event.bytes_to_apply, phase_seconds).c_str());
  return text;
}

}  // namespace

std::string format_progress(const patch::TelemetryEvent& event, double phase_seconds) {
  if (event.phase == "applying") return format_apply_progress(event, phase_seconds);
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
  if (phase_changed) line.phase_started = now;
  if (!phase_changed && now - line.last_draw < kRedrawInterval) return;
  const double phase_seconds = std::chrono::duration<double>(now - line.phase_started).count();
  // Carriage return, the text, then "erase to end of line" for a shorter text than the last.
  std::fprintf(line.out, "\r%s\x1b[K", format_progress(event, phase_seconds).c_str());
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
