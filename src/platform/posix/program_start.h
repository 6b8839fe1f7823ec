#pragma once
// The one way the launcher starts another program, whether it watches it (the game) or lets it go
// (the file manager, a new launcher): posix_spawn from a path, in a session of its own, with the
// signal mask and dispositions a fresh program expects, standard input from /dev/null, standard
// output and error on a descriptor the caller names, and no other descriptor of ours. Everything
// from 3 up is closed once the standard streams are in place, so a socket, pipe or file that the
// launcher or a library inside it opened without close-on-exec never reaches the program.
// Shared by the files of this folder only.
#include <sys/types.h>

#include <string>
#include <vector>

namespace quor::platform::posix {

struct ProgramStart {
  std::vector<std::string> argv;         // argv[0] is the program's path: no PATH search
  std::vector<std::string> environment;  // the whole environment, "NAME=value" entries
  std::string working_dir;               // empty: ours
  int output_fd = -1;                    // standard output and error go here; must be open
};

// Starts the program as our child. 0 with its pid, else the errno value of what failed (the
// program missing or not executable, the working folder missing...).
int spawn_program(const ProgramStart& start, pid_t& pid);

// The same through a short-lived intermediate child, which exits as soon as the program runs:
// the program then belongs to init (or the session's subreaper), which reaps it. For programs the
// launcher never waits for; no zombie of ours is left behind.
int spawn_orphan(const ProgramStart& start, pid_t& pid);

}  // namespace quor::platform::posix
