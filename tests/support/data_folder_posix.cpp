#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "support/data_folder.h"

namespace quor::test {

ScopedDataFolder::ScopedDataFolder() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                        "/quor-data-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("cannot make a data folder");
  home_ = buffer.data();
  if (const char* current = std::getenv("XDG_DATA_HOME")) {
    saved_ = current;
    had_saved_ = true;
  }
  ::setenv("XDG_DATA_HOME", home_.c_str(), 1);
  path_ = home_ + "/Quor";
}

ScopedDataFolder::~ScopedDataFolder() {
  if (had_saved_) {
    ::setenv("XDG_DATA_HOME", saved_.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
  std::error_code ignored;
  std::filesystem::remove_all(home_, ignored);
}

}  // namespace quor::test
