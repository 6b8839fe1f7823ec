#include "patch/worker_hook.h"

#include <atomic>

namespace quor::patch {
namespace {

testing::WorkerHook installed_hook;
std::atomic<bool> hook_present{false};

}  // namespace

void run_worker_hook(const char* stage) {
  // Installed and removed only while no run is in progress, so the workers read it unlocked.
  if (hook_present.load(std::memory_order_acquire)) installed_hook(stage);
}

void testing::set_worker_hook(WorkerHook hook) {
  hook_present.store(false, std::memory_order_release);
  installed_hook = std::move(hook);
  hook_present.store(static_cast<bool>(installed_hook), std::memory_order_release);
}

}  // namespace quor::patch
