/*
 * Starts a program as a child process, relays what it prints to a log or keeps it in memory, and
 * reports how it ended. The argument vector and two pipes are prepared first, then come the fork,
 * a poll loop over both pipes and the wait for the exit status. Both pipes are drained together
 * and before the wait, because a child blocked on a full pipe would not finish.
 */
#include "rclone_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/platform.h"
#include "publish.h"

extern char** environ;

namespace quor::publish {
namespace {

constexpr std::size_t kReadBlock = 65536;

// Forwards what a stream of the child prints, whole lines at a time so that two streams never
// interleave within a line.
class LineForwarder {
 public:
  explicit LineForwarder(std::ostream& log) : log_(log) {}
  void add(const char* data, std::size_t length) {
    pending_.append(data, length);
    // Everything up to the last newline goes out and the rest waits for more data: "ab\ncd" logs
    // "ab" with its newline and keeps "cd".
    const std::size_t end = pending_.rfind('\n');
    if (end == std::string::npos) return;
    log_.write(pending_.data(), static_cast<std::streamsize>(end + 1));
    log_.flush();
    pending_.erase(0, end + 1);
  }
  void finish() {
    // A last line without a newline is given one, so that whatever is logged next starts on its
    // own line.
    if (!pending_.empty()) log_ << pending_ << "\n";
    log_.flush();
    pending_.clear();
  }

 private:
  std::ostream& log_;
  std::string pending_;
};

void close_quietly(int fd) {
  if (fd >= 0) ::close(fd);
}

// In the child, between fork and exec: only calls that are safe there.
[[noreturn]] void exec_child(const std::vector<char*>& argv, int out_write, int err_write,
                             pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The parent may have ended before the request took hold.
  if (::getppid() != parent) ::_exit(127);
  // With /dev/null as its input the child cannot sit waiting for an answer from a terminal. The
  // copies dup2 makes do not carry close-on-exec, so the three streams survive the exec.
  const int null_input = ::open("/dev/null", O_RDONLY);
  if (null_input < 0 || ::dup2(null_input, STDIN_FILENO) < 0 ||
      ::dup2(out_write, STDOUT_FILENO) < 0 || ::dup2(err_write, STDERR_FILENO) < 0) {
    ::_exit(127);
  }
  // Nothing of ours but the three streams: not the tree's lock, not another file.
  ::close_range(3, ~0U, 0);
  ::execve(argv[0], argv.data(), environ);
  ::_exit(127);
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGTERM, signal 15, gives 143.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

// The name is resolved once, here, because execve does not search PATH.
Rclone::Rclone(const std::string& program) : program_(platform::find_program(program)) {
  if (program_.empty()) {
    throw PublishError("rclone not found: " + program +
                       " (install Debian's package rclone, or name the program with --rclone)");
  }
}

RcloneResult Rclone::run(const std::vector<std::string>& args, std::ostream& log,
                         std::uint64_t capture_max) const {
  std::vector<std::string> words{program_};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of words, which must not change or go away before the
  // fork. The vector is built in the parent because allocating memory between fork and exec is not
  // safe in a process with threads.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  RcloneResult result;
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close_quietly(fd);
    throw PublishError(std::string("cannot start rclone: ") + std::strerror(errno));
  }
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) exec_child(argv, out_pipe[1], err_pipe[1], parent);
  // Saved at once, since the closes that follow may change errno.
  const int fork_error = errno;
  // The parent must give up its write ends, or the reads below would never see the end of the
  // streams.
  close_quietly(out_pipe[1]);
  close_quietly(err_pipe[1]);
  if (child < 0) {
    close_quietly(out_pipe[0]);
    close_quietly(err_pipe[0]);
    throw PublishError(std::string("cannot start rclone: ") + std::strerror(fork_error));
  }

  LineForwarder out_lines(log), err_lines(log);
  pollfd streams[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  char block[kReadBlock];
  while (streams[0].fd >= 0 || streams[1].fd >= 0) {
    if (::poll(streams, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // poll skips a negative descriptor, so a finished stream set to -1 drops out. Any event
      // leads to a read, as a hang-up may come without POLLIN.
      if (streams[i].fd < 0 || streams[i].revents == 0) continue;
      const ssize_t got = ::read(streams[i].fd, block, sizeof block);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        close_quietly(streams[i].fd);
        streams[i].fd = -1;
        continue;
      }
      const auto length = static_cast<std::size_t>(got);
      if (i == 1 || capture_max == 0) {
        (i == 0 ? out_lines : err_lines).add(block, length);
      } else if (result.output.size() + length <= capture_max) {
        result.output.append(block, length);
      } else {
        // The block that does not fit is dropped whole: with a limit of 100 and 80 bytes held, 30
        // more set the flag and ok() turns false. Reading goes on so that the child is not
        // blocked.
        result.overflow = true;
      }
    }
  }
  for (const pollfd& stream : streams) close_quietly(stream.fd);
  out_lines.finish();
  err_lines.finish();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = exit_code_of(status);
  return result;
}

}  // namespace quor::publish
