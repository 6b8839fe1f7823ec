#include "patch/client_running.h"

#include "common/text.h"
#include "platform/platform.h"

namespace quor::patch {
namespace {

std::string base_name(const std::string& path) {
  const std::size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Wine shows a Windows program as "Z:\home\...\engine.exe" (or with forward slashes); drive Z:
// maps to the root of the Unix file system.
std::string unix_path_of_wine_program(const std::string& arg) {
  if (arg.size() < 3 || arg[1] != ':' || (arg[2] != '\\' && arg[2] != '/')) return {};
  std::string path = arg.substr(2);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

// The folder is compared as the platform's file system compares names (by identity on Linux, so
// letter case counts there), and the program's own name is left unresolved: a game started through
// a link named engine.exe is the client's game wherever the link points.
bool is_engine_inside(const std::string& path, const std::string& folder) {
  return iequals_ascii(base_name(path), "engine.exe") && platform::is_inside_folder(path, folder);
}

// The path the program was started by, as its argv[0] gives it; a relative one is taken against
// the process's working folder. A bare name was found through PATH, where it says nothing.
std::string started_as(const platform::ProcessEntry& process) {
  if (process.command_line.empty()) return {};
  const std::string& first = process.command_line.front();
  if (first.find('/') == std::string::npos) return {};
  if (first.front() == '/') return first;
  return process.working_dir.empty() ? std::string() : process.working_dir + "/" + first;
}

// Wine's loader keeps the program's path as it was given: our own launch hands it a Unix path.
bool is_wine_loader(const platform::ProcessEntry& process) {
  return starts_with(base_name(process.executable), "wine");
}

bool runs_engine_from(const platform::ProcessEntry& process, const std::string& folder) {
  // The executable is the link's target, which may lie anywhere; argv[0] keeps the link's name.
  if (is_engine_inside(process.executable, folder)) return true;
  const std::string argv0 = started_as(process);
  if (!argv0.empty() && is_engine_inside(argv0, folder)) return true;
  // Where Windows programs start by themselves no process runs one under Wine, and a drive-letter
  // path is not a Unix path: read as one, "D:\games\engine.exe" would name "\games" on the current
  // drive.
  if (platform::starts_windows_programs()) return false;
  const bool wine = is_wine_loader(process);
  for (const std::string& arg : process.command_line) {
    std::string program = unix_path_of_wine_program(arg);
    if (program.empty() && wine && starts_with(arg, "/")) program = arg;
    if (!program.empty() && is_engine_inside(program, folder)) return true;
  }
  return false;
}

}  // namespace

bool is_client_running(const std::string& folder) {
  if (folder.empty()) return false;
  for (const platform::ProcessEntry& process : platform::list_processes()) {
    if (runs_engine_from(process, folder)) return true;
  }
  return false;
}

}  // namespace quor::patch
