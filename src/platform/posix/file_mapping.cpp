// Files seen as memory (mmap), and the guard that turns a fault of the system while a mapping is
// touched into a failure of that one touch.
#include <csetjmp>
#include <csignal>
#include <mutex>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix/posix_io.h"

namespace quor::platform {
namespace {

// The touch this thread is inside of, if any: where a bus error goes.
thread_local sigjmp_buf* volatile current_touch = nullptr;
struct sigaction before_ours {};
std::once_flag handler_installed;

// A bus error outside every touch is not ours to turn into anything: whatever handled it before
// handles it, and without one the fault, taken again on return, ends the process as it would
// have.
void on_bus_error(int signal, siginfo_t* info, void* context) {
  if (current_touch != nullptr) siglongjmp(*current_touch, 1);
  if ((before_ours.sa_flags & SA_SIGINFO) != 0 && before_ours.sa_sigaction != nullptr) {
    before_ours.sa_sigaction(signal, info, context);
    return;
  }
  if (before_ours.sa_handler != SIG_DFL && before_ours.sa_handler != SIG_IGN) {
    before_ours.sa_handler(signal);
    return;
  }
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigaction(SIGBUS, &fallback, nullptr);
  ::raise(SIGBUS);  // delivered on return, as the fault itself is taken again
}

void install_handler() {
  struct sigaction ours {};
  ours.sa_sigaction = on_bus_error;
  sigemptyset(&ours.sa_mask);
  ours.sa_flags = SA_SIGINFO;
  ::sigaction(SIGBUS, &ours, &before_ours);
}

}  // namespace

FileMapping::~FileMapping() { close(); }

void FileMapping::close() {
  if (address_ != nullptr) ::munmap(address_, static_cast<std::size_t>(size_));
  address_ = nullptr;
  size_ = 0;
  writable_ = false;
}

bool FileMapping::map_for_reading(FileReader& reader) {
  close();
  const int fd = static_cast<int>(reader.handle_);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Only this user (and the system's administrator) can cut such a file short.
  if (st.st_uid != ::geteuid() || posix::others_may_write(st)) return false;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size == 0) return true;
  void* address = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
  if (address == MAP_FAILED) return false;
  address_ = address;
  size_ = size;
  return true;
}

bool FileMapping::write_back() {
  if (!writable_ || address_ == nullptr) return true;
  return ::msync(address_, static_cast<std::size_t>(size_), MS_ASYNC) == 0;
}

bool touch_mapped_memory(const std::function<void()>& touch) {
  std::call_once(handler_installed, install_handler);
  sigjmp_buf jump;
  // The signal mask is saved and restored: the jump leaves a handler that blocked SIGBUS.
  if (sigsetjmp(jump, 1) != 0) {
    current_touch = nullptr;
    return false;
  }
  current_touch = &jump;
  touch();
  current_touch = nullptr;
  return true;
}

}  // namespace quor::platform
