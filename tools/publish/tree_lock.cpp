#include "tree_lock.h"

#include <filesystem>
#include <system_error>

#include "publish.h"

namespace quor::publish {
namespace {

using Outcome = platform::FileLock::Outcome;

// A look at the lock that does not wait: whether another publish holds it right now.
constexpr int kNoWaitMs = 0;

std::string lock_path(const std::string& out_dir) { return out_dir + "/" + kTreeLockName; }

void make_tree_folder(const std::string& out_dir) {
  std::error_code error;
  std::filesystem::create_directories(out_dir, error);
  if (error) throw PublishError("cannot create " + out_dir + ": " + error.message());
}

}  // namespace

TreeLock::TreeLock(const std::string& out_dir, std::chrono::seconds wait, std::ostream& err,
                   Creation creation) {
  const std::string path = lock_path(out_dir);
  if (creation == Creation::existing_only) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, error))) return;
  } else {
    make_tree_folder(out_dir);
  }
  Outcome outcome = lock_.acquire(path, kNoWaitMs);
  if (outcome == Outcome::busy && wait.count() > 0) {
    err << "quor_publish: another publish of " << out_dir << " is running; waiting up to "
        << wait.count() << " s for it to finish\n";
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
    outcome = lock_.acquire(path, static_cast<int>(std::min<long long>(ms, 0x7fffffff)));
  }
  switch (outcome) {
    case Outcome::acquired:
      return;
    case Outcome::busy:
      throw PublishError("another publish of " + out_dir + " is still running after " +
                         std::to_string(wait.count()) +
                         " s: nothing was written; try again once it has finished");
    case Outcome::unavailable:
      throw PublishError("cannot lock " + path +
                         " against other publishes (a file system without locks, or something "
                         "other than a file in its place): nothing was written");
  }
}

}  // namespace quor::publish
