#pragma once
// Test seam of the worker threads: a hook called before each item a verify or chunk worker takes.
// A test installs one that throws to show how a failing worker ends the run; production code
// never installs one.
#include <functional>

namespace quor::patch {

// Calls the installed hook, if any, with "verify" or "chunk". May throw whatever the hook throws.
void run_worker_hook(const char* stage);

namespace testing {
using WorkerHook = std::function<void(const char* stage)>;
// Installs `hook` (empty to remove). Install before starting a run, remove after it ended.
void set_worker_hook(WorkerHook hook);
}  // namespace testing

}  // namespace quor::patch
