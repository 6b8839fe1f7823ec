// Files seen as memory, against real files: a file opened through a held folder mapped for
// reading (never one another user may write), a staging file mapped for writing with its blocks
// claimed first (a full disk fails the mapping, not a write through it), and a fault under a
// mapping -- the file cut short by another program -- that ends the one touch, not the process.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using quor::test::TempDir;
using quor::test::write_file;

namespace quor::platform {
namespace {

bool map_named(const HeldFolder& folder, const std::string& name, FileMapping& mapping) {
  FileReader reader;
  return reader.open(folder, name) && mapping.map_for_reading(reader);
}

TEST(FileMappingTest, AFileOfTheHeldFolderIsSeenWholeAndNothingOfAnEmptyOne) {
  TempDir dir;
  const std::string bytes = std::string(70000, 'a') + "end";
  write_file(dir / "old.pak", bytes);
  write_file(dir / "empty.pak", "");
  HeldFolder folder;
  ASSERT_TRUE(folder.open(dir.path()));

  FileMapping mapping;
  ASSERT_TRUE(map_named(folder, "old.pak", mapping));
  ASSERT_EQ(mapping.size(), bytes.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(mapping.data()), mapping.size()), bytes);
  EXPECT_EQ(mapping.writable_data(), nullptr) << "read-only";
  // The mapping is of the file opened: a rename of another file over its name changes nothing.
  write_file(dir / "other.pak", std::string(10, 'b'));
  fs::rename(dir / "other.pak", dir / "old.pak");
  EXPECT_EQ(mapping.data()[0], 'a');

  FileMapping empty;
  ASSERT_TRUE(map_named(folder, "empty.pak", empty));
  EXPECT_EQ(empty.size(), 0u);
}

// Another user who may write a file could cut it short under the mapping; such a file is not
// mapped. The user's own group, which a umask of 002 gives write rights, holds only the user.
TEST(FileMappingTest, AFileOthersMayWriteIsNotMapped) {
  TempDir dir;
  write_file(dir / "old.pak", "old bytes");
  HeldFolder folder;
  ASSERT_TRUE(folder.open(dir.path()));
  const struct {
    fs::perms perms;
    bool mapped;
  } cases[] = {
      {fs::perms::owner_read | fs::perms::owner_write, true},
      {fs::perms::owner_read | fs::perms::others_write | fs::perms::others_read, false},
  };
  for (const auto& c : cases) {
    fs::permissions(dir / "old.pak", c.perms);
    FileMapping mapping;
    EXPECT_EQ(map_named(folder, "old.pak", mapping), c.mapped);
  }
}

TEST(FileMappingTest, AStagingFileIsWrittenThroughItsMappingAndOnlyTheFileItNames) {
  TempDir dir;
  HeldFolder folder;
  ASSERT_TRUE(folder.open(dir.path()));
  FileIdentity made;
  ASSERT_TRUE(folder.create_file("new.tmp", 5000, made));
  {
    FileMapping mapping;
    ASSERT_TRUE(mapping.map_for_writing(folder, "new.tmp", made, 5000));
    ASSERT_NE(mapping.writable_data(), nullptr);
    std::memset(mapping.writable_data(), 'n', 5000);
    EXPECT_TRUE(mapping.write_back());
  }
  EXPECT_EQ(quor::test::read_file(dir / "new.tmp"), std::string(5000, 'n'));

  // A file put in its place since is another file: never mapped, never written. (The one made
  // stays, under another name: a file removed could give its number to the next one.)
  fs::rename(dir / "new.tmp", dir / "moved.tmp");
  write_file(dir / "new.tmp", "someone else's");
  FileMapping refused;
  EXPECT_FALSE(refused.map_for_writing(folder, "new.tmp", made, 5000));
  EXPECT_EQ(quor::test::read_file(dir / "new.tmp"), "someone else's");
}

// The blocks are claimed when the file is mapped: on a disk without room the mapping fails, and
// no write through it ever meets the full disk.
TEST(FileMappingTest, ADiskWithoutRoomFailsTheMappingNotAWriteThroughIt) {
  quor::test::SmallDisk disk("1m");
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  HeldFolder folder;
  ASSERT_TRUE(folder.open(disk.path()));
  FileIdentity made;
  ASSERT_TRUE(folder.create_file("large.tmp", 4 * 1024 * 1024, made)) << "sparse: it fits";
  FileMapping mapping;
  EXPECT_FALSE(mapping.map_for_writing(folder, "large.tmp", made, 4 * 1024 * 1024));
  FileIdentity small;
  ASSERT_TRUE(folder.create_file("small.tmp", 64 * 1024, small));
  FileMapping fits;
  EXPECT_TRUE(fits.map_for_writing(folder, "small.tmp", small, 64 * 1024));
}

// A file cut short under its mapping faults at the first page past its new end: the touch that
// meets it ends with false, and the process, and later touches, go on.
TEST(FileMappingTest, AFileCutShortUnderItsMappingEndsTheTouchNotTheProcess) {
  TempDir dir;
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  write_file(dir / "old.pak", std::string(16 * page, 'o'));
  HeldFolder folder;
  ASSERT_TRUE(folder.open(dir.path()));
  FileMapping mapping;
  ASSERT_TRUE(map_named(folder, "old.pak", mapping));
  fs::resize_file(dir / "old.pak", page);

  unsigned sum = 0;
  EXPECT_FALSE(touch_mapped_memory([&] {
    for (std::size_t at = 0; at < mapping.size(); at += page) sum += mapping.data()[at];
  }));
  EXPECT_EQ(sum, static_cast<unsigned>('o')) << "the first page was read, the second faulted";
  EXPECT_TRUE(touch_mapped_memory([&] { sum += mapping.data()[0]; }));
  EXPECT_FALSE(touch_mapped_memory([&] { sum += mapping.data()[page * 8]; }))
      << "a second fault is caught as the first was";
}

}  // namespace
}  // namespace quor::platform
