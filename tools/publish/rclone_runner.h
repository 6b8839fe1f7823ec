#pragma once
// rclone as the upload runs it: a program of its own started with an argument vector, never
// through a shell, so that no path or remote name is ever read as shell syntax. It inherits the
// environment, which is where its remotes' settings and secrets come from (RCLONE_CONFIG, or
// RCLONE_CONFIG_<REMOTE>_<OPTION>) along with any flag of its own (RCLONE_TRANSFERS, ...): nothing
// secret is ever put on its command line, which every user of the machine can read.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace quor::publish {

struct RcloneResult {
  // rclone's exit code; 128 plus the signal's number when a signal ended it, -1 when it could
  // not be started.
  int exit_code = -1;
  std::string output;      // its standard output, when captured
  bool overflow = false;   // it printed more than the captured bytes allowed
  bool ok() const { return exit_code == 0 && !overflow; }
};

class Rclone {
 public:
  // `program`: an absolute path, or a name looked up on PATH. Throws PublishError when there is
  // no such program.
  explicit Rclone(const std::string& program);

  const std::string& program() const { return program_; }

  // Runs rclone with `args` and waits for it. Its log (standard error) goes to `log` as it comes,
  // one line at a time; so does its standard output, unless `capture_max` is not 0: then up to
  // that many bytes of it are kept in the result. Stopped along with this process: rclone is
  // told to end when the thread that started it does.
  RcloneResult run(const std::vector<std::string>& args, std::ostream& log,
                   std::uint64_t capture_max = 0) const;

 private:
  std::string program_;
};

}  // namespace quor::publish
