#include <filesystem>
#include <system_error>

#include "platform/platform.h"
#include "support/data_folder.h"

namespace quor::test {
namespace {

namespace fs = std::filesystem;

void empty_folder(const std::string& folder) {
  std::error_code ignored;
  for (const fs::directory_entry& entry : fs::directory_iterator(fs::u8path(folder), ignored)) {
    fs::remove_all(entry.path(), ignored);
  }
}

}  // namespace

ScopedDataFolder::ScopedDataFolder() : path_(platform::data_dir()) {
  home_ = fs::u8path(path_).parent_path().u8string();
  empty_folder(path_);
}

ScopedDataFolder::~ScopedDataFolder() { empty_folder(path_); }

}  // namespace quor::test
