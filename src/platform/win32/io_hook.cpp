// The test seam of the file helpers: one optional hook consulted before each watched operation.
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>

#include "platform/platform.h"
#include "platform/win32/win32_io.h"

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

bool win32::io_allowed(testing::IoOperation operation, const std::string& path) {
  if (!hook_present.load(std::memory_order_relaxed)) return true;
  std::shared_ptr<const testing::IoHook> hook;
  {
    std::lock_guard<std::mutex> guard(hook_lock);
    hook = installed_hook;
  }
  if (!hook) return true;
  const int error = (*hook)(operation, path);
  if (error == 0) return true;
  // Hooks speak errno; a full disk is what the tests mostly play.
  errno = error;
  ::SetLastError(error == ENOSPC ? ERROR_DISK_FULL : ERROR_WRITE_FAULT);
  return false;
}

}  // namespace quor::platform
