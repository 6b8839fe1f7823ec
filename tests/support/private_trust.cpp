#include "support/private_trust.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/forked_run.h"
#include "support/temp_dir.h"

namespace quor::test {
namespace {

constexpr const char* kHostsFile = "/etc/hosts";

// ThreadSanitizer keeps a background thread of its own in every process.
#if defined(__SANITIZE_THREAD__)
constexpr int kRuntimeThreads = 1;
#else
constexpr int kRuntimeThreads = 0;
#endif

// A thread that was just joined can still be listed for a moment while the kernel lets it go.
bool single_threaded() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (thread_count() > 1 + kRuntimeThreads) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

std::string with_final_newline(std::string text) {
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text;
}

// Puts `copy` in place of `original` for this namespace. The copy's file may go afterwards: the
// mount keeps it.
void bind_over(const std::string& copy, const std::string& original) {
  if (mount(copy.c_str(), original.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    fail("bind-mounting over " + original);
  }
}

}  // namespace

std::string trust_in_this_process(const std::string& authority_pem,
                                  const std::vector<std::string>& host_names) {
  static bool done = false;
  if (done) throw std::logic_error("trust_in_this_process: once per process");
  if (geteuid() != 0) {
    return "a mount namespace of the test's own (unshare -m) needs root, as CI runs the tests";
  }
  if (!single_threaded()) {
    throw std::logic_error("trust_in_this_process: the process already has " +
                           std::to_string(thread_count()) + " threads");
  }
  std::string hosts = with_final_newline(read_file(kHostsFile));
  for (const std::string& host : host_names) hosts += "127.0.0.1 " + host + "\n";
  const std::string bundle =
      with_final_newline(read_file(kSystemCertificateBundle)) + with_final_newline(authority_pem);

  if (unshare(CLONE_NEWNS) != 0) fail("unshare(CLONE_NEWNS)");
  // The mounts below must not travel back into the system's namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    fail("making the mounts private");
  }
  const TempDir copies("quor-trust");
  write_file(copies / "ca-certificates.crt", bundle);
  write_file(copies / "hosts", hosts);
  bind_over(copies / "ca-certificates.crt", kSystemCertificateBundle);
  bind_over(copies / "hosts", kHostsFile);
  done = true;
  return {};
}

}  // namespace quor::test
