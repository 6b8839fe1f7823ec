/*
 * Aborts on a broken rule and keeps one scratch folder per process, which the data folder setup
 * and the exit handler both reach through scratch_dir().
 */
#include "harness.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace quor::fuzz {
namespace {

std::string make_scratch_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quor-fuzz-XXXXXX").string();
  // mkdtemp fills in the X's in place, so pattern then holds the real folder name.
  if (mkdtemp(pattern.data()) == nullptr) rule_broken("a scratch folder can be made");
  return pattern;
}

void remove_scratch_dir() {
  std::error_code ignored;
  // The error_code overload reports failure without throwing; an exception leaving an exit handler
  // would terminate the process.
  std::filesystem::remove_all(scratch_dir(), ignored);
}

}  // namespace

void rule_broken(const std::string& rule) {
  std::fprintf(stderr, "fuzz rule broken: %s\n", rule.c_str());
  std::fflush(stderr);
  std::abort();
}

const std::string& scratch_dir() {
  // Never destroyed: the exit handler that removes the folder still needs its name.
  static const std::string* dir = [] {
    auto* made = new std::string(make_scratch_dir());
    std::atexit(remove_scratch_dir);
    return made;
  }();
  return *dir;
}

void use_scratch_data_dir() {
  const std::string data = scratch_dir() + "/data";
  std::filesystem::create_directories(data);
  // The 1 replaces a value already set.
  setenv("XDG_DATA_HOME", data.c_str(), 1);
}

}  // namespace quor::fuzz
