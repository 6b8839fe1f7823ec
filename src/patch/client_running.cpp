#include "patch/client_running.h"

#include "common/text.h"
#include "platform/platform.h"

namespace quor::patch {
namespace {

std::string base_name(const std::string& path) {
  const std::size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Paths are compared in one form: absolute, links resolved, separators merged. A relative or
// non-canonical client folder must not let a running game slip past the comparison.
std::string comparable(const std::string& path) { return platform::canonical_path(path); }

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

bool is_engine_inside(const std::string& path, const std::string& folder_lower) {
  return iequals_ascii(base_name(path), "engine.exe") &&
         starts_with(to_lower_ascii(comparable(path)), folder_lower);
}

// Wine's loader keeps the program's path as it was given: our own launch hands it a Unix path.
bool is_wine_loader(const platform::ProcessEntry& process) {
  return starts_with(base_name(process.executable), "wine");
}

bool runs_engine_from(const platform::ProcessEntry& process, const std::string& folder_lower) {
  if (is_engine_inside(process.executable, folder_lower)) return true;
  const bool wine = is_wine_loader(process);
  for (const std::string& arg : process.command_line) {
    std::string program = unix_path_of_wine_program(arg);
    if (program.empty() && wine && starts_with(arg, "/")) program = arg;
    if (!program.empty() && is_engine_inside(program, folder_lower)) return true;
  }
  return false;
}

}  // namespace

bool is_client_running(const std::string& folder) {
  if (folder.empty()) return false;
  std::string folder_lower = to_lower_ascii(comparable(folder));
  if (!ends_with(folder_lower, "/") && !ends_with(folder_lower, "\\")) folder_lower += "/";
  for (const platform::ProcessEntry& process : platform::list_processes()) {
    if (runs_engine_from(process, folder_lower)) return true;
  }
  return false;
}

}  // namespace quor::patch
