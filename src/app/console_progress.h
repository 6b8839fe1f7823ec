#pragma once
// One status line on a terminal, redrawn in place while a console sync run works.
#include <chrono>
#include <cstdio>
#include <string>

#include "quor/patch/sync.h"

namespace quor::app {

struct ProgressLine {
  std::FILE* out = stderr;
  bool shown = false;
  std::string last_phase;
  std::chrono::steady_clock::time_point last_draw{};
  std::chrono::steady_clock::time_point phase_started{};
};

// "verifying  files 120/4031  chunks 0/0  87.3 MiB/s"; while files are applied
// "applying  files 12/300  450.0/1024.0 MiB  ETA 0:03", the time left estimated from the pace
// since the phase began `phase_seconds` ago.
std::string format_progress(const patch::TelemetryEvent& event, double phase_seconds = 0);

// Redraws the line; between phase changes at most a few times per second, so a terminal over a
// slow link never holds up the run.
void draw_progress(ProgressLine& line, const patch::TelemetryEvent& event);

// Ends the line, so that what follows starts on a line of its own.
void end_progress(ProgressLine& line);

// Erases the line, so that the next text starts where it stood.
void clear_progress(ProgressLine& line);

// A telemetry callback that keeps `line` up to date and erases it when a run ends ("ready" or
// "error"), so that a transcript printed between runs stands on clean lines.
patch::TelemetryCallback progress_callback(ProgressLine& line);

}  // namespace quor::app
