#pragma once
// One publish at a time per tree. Every verb that writes into a service tree (build, resign)
// holds the tree's lock from its first look at what the tree serves to its last write: two of
// them at once (a CI job retried, two operators) would take the same serial and remove each
// other's documents, leaving a release that names what is gone.
//
// The lock is the system's advisory lock on a file of the tree, `.quor_publish.lock`, dropped by
// the system when the process ends however it ends; a second publish waits for it, saying so,
// and gives up with a message after the time it was given.
#include <chrono>
#include <ostream>
#include <string>

#include "platform/platform.h"

namespace quor::publish {

inline constexpr const char* kTreeLockName = ".quor_publish.lock";

class TreeLock {
 public:
  // Whether taking the lock may write into the tree: a verb that only reads (a dry run) takes the
  // lock of a tree that has its lock file, and holds nothing where none is there yet.
  enum class Creation { create_missing, existing_only };

  // Creates `out_dir` when missing and takes its lock, waiting up to `wait` (a note goes to `err`
  // when it has to wait). Throws PublishError when the time ran out or the tree cannot be locked.
  TreeLock(const std::string& out_dir, std::chrono::seconds wait, std::ostream& err,
           Creation creation = Creation::create_missing);
  TreeLock(const TreeLock&) = delete;
  TreeLock& operator=(const TreeLock&) = delete;

 private:
  platform::FileLock lock_;
};

}  // namespace quor::publish
