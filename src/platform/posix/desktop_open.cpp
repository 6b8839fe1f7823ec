// Opening a folder in the desktop's file manager: xdg-open with the folder's file:// address,
// started without a shell, its standard streams on /dev/null, in a session of its own, and
// never left as a zombie of ours.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "platform/page_host.h"

extern char** environ;

namespace quor::platform {
namespace {

// file:// followed by the absolute path with every byte outside the unreserved set and "/"
// percent-encoded, so spaces, "#", "?" and non-ASCII names survive the trip.
std::string file_uri(const std::string& absolute_path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (const unsigned char c : absolute_path) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += hex[c >> 4];
      uri += hex[c & 0x0F];
    }
  }
  return uri;
}

// Starts `argv` through a short-lived intermediate child: the program is spawned from there, so
// when the intermediate exits the program belongs to init (or the session's subreaper), which
// reaps it. True when the program was started.
bool spawn_orphan(const char* program, char* const argv[]) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return false;
  }
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // A fresh session, no signals blocked and default dispositions: nothing of ours leaks in.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  bool started = false;
  const pid_t intermediate = ::fork();
  if (intermediate == 0) {
    pid_t program_pid = 0;
    const int result = posix_spawnp(&program_pid, program, &actions, &attributes, argv, environ);
    ::_exit(result == 0 ? 0 : 1);
  }
  if (intermediate > 0) {
    int status = 0;
    pid_t waited;
    do {
      waited = ::waitpid(intermediate, &status, 0);
    } while (waited < 0 && errno == EINTR);
    started = waited == intermediate && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return started;
}

}  // namespace

bool open_folder_in_desktop(const std::string& folder) {
  if (folder.empty()) return false;
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  char* resolved = ::realpath(folder.c_str(), nullptr);
  if (resolved == nullptr) return false;
  std::string uri = file_uri(resolved);
  std::free(resolved);

  char program[] = "xdg-open";
  char* const argv[] = {program, uri.data(), nullptr};
  return spawn_orphan(program, argv);
}

}  // namespace quor::platform
