// The second half of a launcher self-update, run by the new launcher from its staged file: wait
// for the old launcher to exit, install the staged file over it, start it again.
#include <chrono>
#include <thread>

#include "common/text.h"
#include "platform/edition.h"
#include "platform/platform.h"
#include "quor/patch/sync.h"

namespace quor::patch {
namespace {

constexpr int kWaitForOldLauncherMs = 15000;
constexpr int kSettleMs = 200;
constexpr int kReplaceAttempts = 40;
constexpr int kReplacePauseMs = 150;
constexpr const char* kCaption = "OSMARIND Launcher Update";

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool replace_target(const std::string& staged_path, const std::string& target_path) {
  for (int attempt = 1; attempt <= kReplaceAttempts; ++attempt) {
    if (platform::install_file_copy(staged_path, target_path)) return true;
    if (attempt < kReplaceAttempts) sleep_ms(kReplacePauseMs);
  }
  return false;
}

}  // namespace

int apply_update(std::int32_t pid, const std::string& staged_path, const std::string& target_path,
                 bool relaunch) {
  if (pid != 0) {
    if (pid > 0) platform::wait_for_process_exit(static_cast<std::uint32_t>(pid),
                                                 kWaitForOldLauncherMs);
    sleep_ms(kSettleMs);
  }
  if (!replace_target(staged_path, target_path)) {
    platform::show_message(kCaption, platform::launcher_edition().replace_failure_text,
                           platform::MessageKind::warning);
    return 1;
  }
  if (!relaunch) return 0;
  if (!platform::spawn_detached({target_path}, parent_folder(target_path))) {
    platform::show_message(kCaption, platform::launcher_edition().relaunch_failure_text,
                           platform::MessageKind::information);
  }
  return 0;
}

}  // namespace quor::patch
