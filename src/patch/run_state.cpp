#include "patch/run_state.h"

namespace quor::patch {

void emit(RunState& run) {
  if (run.params.on_telemetry != nullptr && *run.params.on_telemetry) {
    (*run.params.on_telemetry)(run.event);
  }
}

void fail(RunState& run, const std::string& message) {
  run.result.ok = false;
  run.result.error = message;
  run.event.phase = "error";
  run.event.error = message;
  emit(run);
}

bool cancel_requested(const RunState& run) {
  return run.params.cancel != nullptr && run.params.cancel->load();
}

double elapsed_ms(const RunState& run) {
  const auto elapsed = std::chrono::steady_clock::now() - run.start;
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

}  // namespace quor::patch
