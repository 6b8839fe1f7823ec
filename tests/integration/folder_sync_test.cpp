// The renames of a repair reach the disk before the version marker says the release is there: the
// folder that holds each renamed file is flushed by a real fsync of that very folder after its
// rename and before the marker is written. A hook sees only that the launcher means to sync; so
// this program puts its own fsync in place of the C library's, which records which file or folder
// each call flushed, in one order with the launcher's file operations as its test hook sees them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/realm_fixture.h"

namespace {

// One file operation, in the order they happened: an fsync (the identity of what it flushed), or
// an operation the launcher's test hook was asked about (its path).
struct Operation {
  bool fsync = false;
  dev_t device = 0;
  ino_t inode = 0;
  quor::platform::testing::IoOperation hooked{};
  std::string path;
};

std::mutex operations_lock;
std::vector<Operation>* operations = nullptr;  // set while a test records

}  // namespace

// Every fsync of this program, the launcher's included, comes here first.
extern "C" int fsync(int fd) {
  {
    const std::lock_guard<std::mutex> guard(operations_lock);
    struct stat st {};
    if (operations != nullptr && ::fstat(fd, &st) == 0) {
      operations->push_back({true, st.st_dev, st.st_ino, {}, {}});
    }
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace quor::test {
namespace {

namespace fs = std::filesystem;
using platform::testing::IoOperation;

class Recording {
 public:
  Recording() {
    const std::lock_guard<std::mutex> guard(operations_lock);
    operations = &recorded_;
    platform::testing::set_io_hook([](IoOperation operation, const std::string& path) {
      const std::lock_guard<std::mutex> guard(operations_lock);
      if (operations != nullptr) operations->push_back({false, 0, 0, operation, path});
      return 0;
    });
  }
  ~Recording() { stop(); }
  void stop() {
    platform::testing::set_io_hook({});
    const std::lock_guard<std::mutex> guard(operations_lock);
    operations = nullptr;
  }
  const std::vector<Operation>& operations_seen() const { return recorded_; }

 private:
  std::vector<Operation> recorded_;
};

TEST(FolderSync, EachRenamedFilesFolderIsFlushedBeforeTheMarkerNamesTheRelease) {
  const std::vector<FixtureFile> files = {{"data/a.dat", 200000, 91}, {"b.txt", 300, 92}};
  Realm realm(files);
  Recording recording;
  const patch::SyncResult run = realm.sync();
  recording.stop();
  ASSERT_TRUE(run.ok) << run.error;
  const std::vector<Operation>& seen = recording.operations_seen();

  // Where the hook was first asked for `operation` on `path`; seen.size() when never.
  const auto hooked = [&](IoOperation operation, const std::string& path) {
    std::size_t i = 0;
    while (i < seen.size() &&
           (seen[i].fsync || seen[i].hooked != operation || seen[i].path != path)) {
      ++i;
    }
    return i;
  };
  const std::size_t marker = hooked(IoOperation::rename, realm.client(".quor_version"));
  ASSERT_LT(marker, seen.size()) << "the marker was never written";
  for (const FixtureFile& file : files) {
    SCOPED_TRACE(file.path);
    const std::size_t renamed = hooked(IoOperation::rename, realm.client(file.path));
    ASSERT_LT(renamed, marker);
    struct stat folder {};
    ASSERT_EQ(::stat(fs::path(realm.client(file.path)).parent_path().c_str(), &folder), 0);
    bool flushed = false;
    for (std::size_t i = renamed + 1; i < marker && !flushed; ++i) {
      flushed = seen[i].fsync && seen[i].device == folder.st_dev && seen[i].inode == folder.st_ino;
    }
    EXPECT_TRUE(flushed) << "no fsync of its folder between its rename and the marker";
  }
}

}  // namespace
}  // namespace quor::test
