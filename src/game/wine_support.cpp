#include "game/wine_support.h"

#include <string>

#include "platform/platform.h"

namespace quor::game {
namespace {

// One run of Wine's 64-bit command interpreter: it names the prefix's architecture, then starts
// the 32-bit interpreter of the SysWOW64 folder, which prints a number it works out (never a text
// of the command, which an error message would repeat) only when it runs.
constexpr const char* kProbeScript =
    "echo quor-arch=%PROCESSOR_ARCHITECTURE%& C:\\windows\\syswow64\\cmd.exe /c set /a "
    "7331*1000+19";
constexpr const char* kThirtyTwoBitAnswer = "7331019";
constexpr int kWaitStepMs = 100;
constexpr std::uint64_t kMaxProbeOutput = 1024 * 1024;

Wine32Support answer_in(const std::string& output) {
  if (output.find(kThirtyTwoBitAnswer) != std::string::npos) return Wine32Support::yes;
  if (output.find("quor-arch=x86") != std::string::npos) return Wine32Support::yes;
  if (output.find("quor-arch=") != std::string::npos) return Wine32Support::no;
  return Wine32Support::unknown;
}

}  // namespace

Wine32Support probe_wine_32bit(const std::string& wine, const std::vector<std::string>& environment,
                               const std::string& working_dir, const std::string& output_path,
                               int timeout_ms) {
  platform::ChildStart start;
  start.argv = {wine, "cmd.exe", "/c", kProbeScript};
  start.working_dir = working_dir;
  start.environment = environment;
  start.output_path = output_path;
  platform::ChildProcess child;
  if (platform::start_child(start, child) != 0) return Wine32Support::unknown;
  int exit_status = 0;
  platform::ChildWait wait = platform::ChildWait::running;
  for (int waited = 0; waited < timeout_ms && wait == platform::ChildWait::running;
       waited += kWaitStepMs) {
    wait = platform::wait_child(child, kWaitStepMs, exit_status);
  }
  if (wait != platform::ChildWait::ended) {
    // Left to finish on its own: killing Wine while it makes its prefix would damage the prefix.
    platform::release_child(child);
    return Wine32Support::unknown;
  }
  std::string output;
  if (!platform::read_file(output_path, output, kMaxProbeOutput)) return Wine32Support::unknown;
  return answer_in(output);
}

}  // namespace quor::game
