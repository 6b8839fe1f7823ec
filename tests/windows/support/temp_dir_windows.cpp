// TempDir of the Windows test build: a fresh folder under the system's temp folder, named by the
// process and a counter, created exclusively.
#include <windows.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "support/temp_dir.h"

namespace quor::test {
namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
  static std::atomic<unsigned> counter{0};
  const fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const fs::path candidate =
        base / (prefix + "-" + std::to_string(::GetCurrentProcessId()) + "-" +
                std::to_string(counter++) + "-" + std::to_string(::GetTickCount64() % 100000));
    if (::CreateDirectoryW(candidate.wstring().c_str(), nullptr)) {
      path_ = candidate.u8string();
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder under " + base.u8string());
}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(fs::u8path(path_), ignored);
}

}  // namespace quor::test
