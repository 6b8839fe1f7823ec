#pragma once
// The launcher's per-user data folder, emptied for one test: on Linux a fresh XDG_DATA_HOME of
// the test's own (data_folder_posix.cpp); on Windows the profile's Local AppData folder, which a
// process cannot move, emptied before and after the test
// (windows/support/data_folder_windows.cpp), so the tests there that take it run one at a time.
#include <string>

namespace quor::test {

class ScopedDataFolder {
 public:
  ScopedDataFolder();
  ~ScopedDataFolder();
  ScopedDataFolder(const ScopedDataFolder&) = delete;
  ScopedDataFolder& operator=(const ScopedDataFolder&) = delete;

  // The launcher's data folder ("…/Quor"), which the launcher makes when it first needs it.
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string home_;   // what the folder is made in
  std::string saved_;  // the setting it replaced, when there was one
  bool had_saved_ = false;
  std::string path_;
};

}  // namespace quor::test
