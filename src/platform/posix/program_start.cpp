#include "platform/posix/program_start.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/posix_io.h"

namespace quor::platform::posix {

namespace {

std::vector<char*> c_strings(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (const std::string& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// Everything posix_spawn needs, built before the call: a forked child of a threaded process may
// make only async-signal-safe calls, so spawn_orphan's intermediate must find it all ready.
struct SpawnPlan {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  bool actions_ready = false;
  bool attributes_ready = false;
  std::vector<char*> argv;
  std::vector<char*> envp;

  SpawnPlan() = default;
  SpawnPlan(const SpawnPlan&) = delete;
  SpawnPlan& operator=(const SpawnPlan&) = delete;
  ~SpawnPlan() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attributes_ready) posix_spawnattr_destroy(&attributes);
  }
};

// What the child does between fork and exec, in this order. The output goes to 1 and 2 before
// /dev/null takes 0, so an output descriptor that happens to be 0 is not lost.
int add_file_actions(posix_spawn_file_actions_t& actions, const ProgramStart& start) {
  int failure = posix_spawn_file_actions_adddup2(&actions, start.output_fd, STDOUT_FILENO);
  if (failure == 0) failure = posix_spawn_file_actions_adddup2(&actions, start.output_fd, STDERR_FILENO);
  if (failure == 0) {
    failure = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (failure == 0) failure = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (failure == 0 && !start.working_dir.empty()) {
    failure = posix_spawn_file_actions_addchdir_np(&actions, start.working_dir.c_str());
  }
  return failure;
}

// Its own session: a Ctrl+C in the launcher's terminal, or the launcher's end, leaves the program
// alone. Signal mask and dispositions as a fresh program expects them.
int set_attributes(posix_spawnattr_t& attributes) {
  sigset_t none;
  sigemptyset(&none);
  sigset_t all_defaults;
  sigfillset(&all_defaults);
  int failure = posix_spawnattr_setflags(
      &attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (failure == 0) failure = posix_spawnattr_setsigmask(&attributes, &none);
  if (failure == 0) failure = posix_spawnattr_setsigdefault(&attributes, &all_defaults);
  return failure;
}

int prepare(const ProgramStart& start, SpawnPlan& plan) {
  if (start.argv.empty() || start.argv[0].empty()) return ENOENT;
  if (start.output_fd < 0) return EBADF;
  if (posix_spawn_file_actions_init(&plan.actions) != 0) return ENOMEM;
  plan.actions_ready = true;
  if (posix_spawnattr_init(&plan.attributes) != 0) return ENOMEM;
  plan.attributes_ready = true;
  int failure = add_file_actions(plan.actions, start);
  if (failure == 0) failure = set_attributes(plan.attributes);
  plan.argv = c_strings(start.argv);
  plan.envp = c_strings(start.environment);
  return failure;
}

int run(const SpawnPlan& plan, pid_t& pid) {
  return ::posix_spawn(&pid, plan.argv[0], &plan.actions, &plan.attributes, plan.argv.data(),
                       plan.envp.data());
}

// Runs in the intermediate child: only async-signal-safe calls, then _exit with posix_spawn's
// result (an errno value, below 256) as the exit code.
[[noreturn]] void start_and_leave(const SpawnPlan& plan, int pid_fd) {
  pid_t program = -1;
  const int failure = run(plan, program);
  if (failure == 0) {
    const ssize_t written = ::write(pid_fd, &program, sizeof program);
    (void)written;
  }
  ::_exit(failure);
}

}  // namespace

int spawn_program(const ProgramStart& start, pid_t& pid) {
  SpawnPlan plan;
  const int failure = prepare(start, plan);
  return failure != 0 ? failure : run(plan, pid);
}

int spawn_orphan(const ProgramStart& start, pid_t& pid) {
  SpawnPlan plan;
  const int failure = prepare(start, plan);
  if (failure != 0) return failure;
  int pid_pipe[2];
  if (::pipe2(pid_pipe, O_CLOEXEC) != 0) return errno;
  const pid_t intermediate = ::fork();
  if (intermediate == 0) {
    ::close(pid_pipe[0]);
    start_and_leave(plan, pid_pipe[1]);
  }
  const int fork_error = errno;
  close_quietly(pid_pipe[1]);
  if (intermediate < 0) {
    close_quietly(pid_pipe[0]);
    return fork_error;
  }
  int status = 0;
  while (::waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
  }
  pid_t program = -1;
  const long long got = read_full(pid_pipe[0], &program, sizeof program);
  close_quietly(pid_pipe[0]);
  if (!WIFEXITED(status)) return ECHILD;
  if (WEXITSTATUS(status) != 0) return WEXITSTATUS(status);
  if (got != static_cast<long long>(sizeof program)) return EIO;
  pid = program;
  return 0;
}

}  // namespace quor::platform::posix
