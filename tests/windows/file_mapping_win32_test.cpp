// Files seen as memory on the Windows edition, under Wine: a file of a held folder mapped for
// reading (and, while it is, not to be cut short), a staging file mapped for writing, and only the
// file its identity names.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "support/temp_dir.h"

namespace {

using namespace quor;
using quor::test::TempDir;
using quor::test::write_file;
namespace fs = std::filesystem;

bool map_named(const platform::HeldFolder& folder, const std::string& name,
               platform::FileMapping& mapping) {
  platform::FileReader reader;
  return reader.open(folder, name) && mapping.map_for_reading(reader);
}

TEST(FileMappingWin32Test, AFileOfTheHeldFolderIsSeenWholeAndCannotBeCutShortMeanwhile) {
  TempDir dir;
  const std::string bytes = std::string(70000, 'a') + "end";
  write_file(dir / "old.pak", bytes);
  write_file(dir / "empty.pak", "");
  platform::HeldFolder folder;
  ASSERT_TRUE(folder.open(dir.path()));
  platform::FileMapping mapping;
  ASSERT_TRUE(map_named(folder, "old.pak", mapping));
  ASSERT_EQ(mapping.size(), bytes.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(mapping.data()), mapping.size()), bytes);
  EXPECT_EQ(mapping.writable_data(), nullptr);

  const HANDLE file = ::CreateFileW(fs::u8path(dir / "old.pak").wstring().c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = 10;
  EXPECT_FALSE(::SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end))
      << "a mapped file keeps its size";
  ::CloseHandle(file);
  EXPECT_TRUE(platform::touch_mapped_memory([&] { (void)mapping.data()[mapping.size() - 1]; }));

  platform::FileMapping empty;
  ASSERT_TRUE(map_named(folder, "empty.pak", empty));
  EXPECT_EQ(empty.size(), 0u);
}

TEST(FileMappingWin32Test, AStagingFileIsWrittenThroughItsMappingAndOnlyTheFileItNames) {
  TempDir dir;
  platform::HeldFolder folder;
  ASSERT_TRUE(folder.open(dir.path()));
  platform::FileIdentity made;
  ASSERT_TRUE(folder.create_file("new.tmp", 5000, made));
  {
    platform::FileMapping mapping;
    ASSERT_TRUE(mapping.map_for_writing(folder, "new.tmp", made, 5000));
    ASSERT_NE(mapping.writable_data(), nullptr);
    std::memset(mapping.writable_data(), 'n', 5000);
    EXPECT_TRUE(mapping.write_back());
  }
  EXPECT_EQ(quor::test::read_file(dir / "new.tmp"), std::string(5000, 'n'));
  fs::rename(fs::u8path(dir / "new.tmp"), fs::u8path(dir / "moved.tmp"));
  write_file(dir / "new.tmp", "someone else's");
  platform::FileMapping refused;
  EXPECT_FALSE(refused.map_for_writing(folder, "new.tmp", made, 5000));
  EXPECT_EQ(quor::test::read_file(dir / "new.tmp"), "someone else's");
}

}  // namespace
