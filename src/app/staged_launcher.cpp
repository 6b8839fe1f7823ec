#include "app/staged_launcher.h"

#include <chrono>
#include <thread>

#include "platform/platform.h"

namespace quor::app {

namespace {

constexpr int kDeleteAttempts = 50;
constexpr int kDeletePauseMs = 100;

}  // namespace

void delete_left_over_staged_launcher(const std::string& path) {
  for (int attempt = 1;; ++attempt) {
    platform::FileInfo info;
    if (!platform::file_info(path, info) || platform::delete_file_or_empty_folder(path)) return;
    // A folder that is not empty stays so: no process runs from it, waiting changes nothing.
    if (info.is_directory || attempt == kDeleteAttempts) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(kDeletePauseMs));
  }
}

}  // namespace quor::app
