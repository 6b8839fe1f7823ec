/*
 * Turns a folder into a map from relative path to one line of text, so a test can compare two
 * snapshots with ==. describe() writes the line for one entry and folder_state() calls it for the
 * folder and all below it.
 */
#include "support/folder_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "patch/sha256.h"
#include "support/temp_dir.h"

namespace quor::test {

namespace fs = std::filesystem;

namespace {

// The mode number carries both file type and permission bits. Access time is left out, since
// reading a file for its digest may move it.
std::string describe(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot look at " + path.string());
  std::string text = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                     std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) +
                     " " + std::to_string(st.st_ctim.tv_sec) + "." +
                     std::to_string(st.st_ctim.tv_nsec);
  if (S_ISREG(st.st_mode)) {
    const std::string content = read_file(path.string());
    text += " sha256 " + patch::sha256_hex(content.data(), content.size());
  }
  if (S_ISLNK(st.st_mode)) text += " -> " + fs::read_symlink(path).string();
  return text;
}

}  // namespace

std::map<std::string, std::string> folder_state(const std::string& dir) {
  std::map<std::string, std::string> state;
  state["."] = describe(dir);
  // By default the iterator does not descend into linked folders.
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    state[fs::relative(entry.path(), dir).string()] = describe(entry.path());
  }
  return state;
}

}  // namespace quor::test
