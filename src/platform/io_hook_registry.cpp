// The test seam of the file helpers: one optional hook consulted before each watched operation.
#include "platform/io_hook_registry.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace quor::platform {
namespace {

std::mutex hook_lock;
std::shared_ptr<const testing::IoHook> installed_hook;
// Read without the lock on every file operation: production code never installs a hook.
std::atomic<bool> hook_present{false};

}  // namespace

void testing::set_io_hook(IoHook hook) {
  std::lock_guard<std::mutex> guard(hook_lock);
  installed_hook = hook ? std::make_shared<const IoHook>(std::move(hook)) : nullptr;
  hook_present = installed_hook != nullptr;
}

int io_hook_error(testing::IoOperation operation, const std::string& path) {
  if (!hook_present.load(std::memory_order_relaxed)) return 0;
  std::shared_ptr<const testing::IoHook> hook;
  {
    std::lock_guard<std::mutex> guard(hook_lock);
    hook = installed_hook;
  }
  return hook ? (*hook)(operation, path) : 0;
}

}  // namespace quor::platform
