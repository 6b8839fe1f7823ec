// The record of installed files read from a real file against a list, on each edition: which
// files the list no longer names, as that edition's file system names files; a record read in
// blocks whatever its size; and one larger than any list refused unread.
#include "patch/installed_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/text.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

namespace quor::patch {
namespace {

namespace fs = std::filesystem;

const std::string kDigest(64, 'a');

std::vector<FileEntry> list_of(const std::vector<std::string>& paths) {
  std::vector<FileEntry> entries;
  for (const std::string& path : paths) {
    FileEntry entry;
    entry.path = path;
    entry.sha256 = kDigest;
    entries.push_back(entry);
  }
  return entries;
}

std::vector<InstalledFile> files_of(const std::vector<std::string>& paths) {
  std::vector<InstalledFile> files;
  for (const std::string& path : paths) files.push_back({path, 5000, kDigest});
  return files;
}

std::vector<std::string> paths_of(const std::vector<InstalledFile>& files) {
  std::vector<std::string> paths;
  for (const InstalledFile& file : files) paths.push_back(file.path);
  return paths;
}

class InstalledFilesTest : public ::testing::Test {
 protected:
  // The record `text` in the client folder, then the files it names that `listed` does not.
  bool unlisted_after(const std::string& text, const std::vector<std::string>& listed,
                      std::vector<std::string>& unlisted) {
    test::write_file(client / kInstalledFilesName, text);
    std::vector<InstalledFile> files;
    const bool readable = read_unlisted_installed_files(client.path(), list_of(listed), files);
    unlisted = paths_of(files);
    return readable;
  }
  test::TempDir client{"quor-installed"};
};

// A release that renames Data/Readme.txt to data/readme.txt drops a file on Linux, where the
// two are two files, and nothing on Windows, where they are one; a path that differs only in its
// separators names the same file on both.
TEST_F(InstalledFilesTest, TheListNamesAFileAsThisSystemNamesFiles) {
  const bool windows = kNativePathSeparator == '\\';
  const std::string record = installed_files_text(
      "x", files_of({"Data/Readme.txt", "maps\\castle.map", "keep.pak", "gone.pak",
                     "\xC3\x84.dat"}));
  std::vector<std::string> unlisted;
  ASSERT_TRUE(unlisted_after(record, {"data/readme.txt", "maps/castle.map", "keep.pak",
                                      "\xC3\xA4.dat"},
                             unlisted));
  if (windows) {
    EXPECT_EQ(unlisted, std::vector<std::string>{"gone.pak"});
  } else {
    EXPECT_EQ(unlisted, (std::vector<std::string>{"Data/Readme.txt", "gone.pak", "\xC3\x84.dat"}));
  }
}

// Many times the block it is read in, with lines of every length and paths that need the JSON
// library (a backslash, which JSON escapes, and letters beyond ASCII) falling on every side of a
// block's end: every file the list does not name, in order.
TEST_F(InstalledFilesTest, ARecordIsReadWholeAcrossItsBlocks) {
  std::vector<std::string> recorded, listed, expected;
  for (int i = 0; i < 40000; ++i) {
    std::string path = "data/" + std::string(static_cast<std::size_t>(i % 97), 'p') +
                       std::to_string(i) + (i % 7 == 0 ? "\\sub" : "") +
                       (i % 11 == 0 ? "\xC3\xA9" : "") + ".pak";
    recorded.push_back(path);
    (i % 3 == 0 ? expected : listed).push_back(path);
  }
  const std::string record = installed_files_text("x", files_of(recorded));
  ASSERT_GT(record.size(), 3u << 20);
  std::vector<std::string> unlisted;
  ASSERT_TRUE(unlisted_after(record, listed, unlisted));
  EXPECT_EQ(unlisted, expected);
  // Cut short inside its last line, the same record is none.
  EXPECT_FALSE(unlisted_after(record.substr(0, record.size() - 3), listed, unlisted));
  EXPECT_TRUE(unlisted.empty());
}

// A file larger than a record can be -- one byte more than the largest manifest, 256 MiB -- was
// written by no launcher: refused before a byte of it is read, however well it begins.
TEST_F(InstalledFilesTest, ARecordLargerThanAnyListIsRefusedUnread) {
  const std::string record = installed_files_text("x", files_of({"gone.pak"}));
  std::vector<std::string> unlisted;
  ASSERT_TRUE(unlisted_after(record, {}, unlisted));
  fs::resize_file(client / kInstalledFilesName, 268435457);
  int opened = 0;
  platform::testing::set_io_hook([&opened](platform::testing::IoOperation operation,
                                           const std::string& path) {
    if ((operation == platform::testing::IoOperation::open_for_read ||
         operation == platform::testing::IoOperation::read) &&
        ends_with(path, kInstalledFilesName)) {
      ++opened;
    }
    return 0;
  });
  std::vector<InstalledFile> files;
  EXPECT_FALSE(read_unlisted_installed_files(client.path(), {}, files));
  platform::testing::set_io_hook({});
  EXPECT_TRUE(files.empty());
  EXPECT_EQ(opened, 0);
}

// Texts of a record: lines of the form the launcher writes them in, or no record at all.
TEST(InstalledFilesText, OnlyTheLinesTheLauncherWritesAreARecord) {
  const std::string header = "quor-installed 1 x\n";
  const std::string line = "[\"data/a.pak\",5000,\"" + kDigest + "\"]\n";
  struct Case {
    std::string text;
    std::vector<std::string> paths;  // the files read
    bool record;
  };
  const Case cases[] = {
      {header, {}, true},
      {header + line, {"data/a.pak"}, true},
      {header + "[\"data/\\u00e9\\\\t\\u00E9\",0,\"" + kDigest + "\"]\n",
       {"data/\xC3\xA9\\t\xC3\xA9"}, true},
      {header + "[\"data/x,y.pak\",18446744073709551615,\"" + kDigest + "\"]\n", {"data/x,y.pak"},
       true},
      // Paths no release could list are left out, the rest read.
      {header + "[\"../a\",1,\"" + kDigest + "\"]\n" + line, {"data/a.pak"}, true},
      {header + "[\".quor_version\",1,\"" + kDigest + "\"]\n", {}, true},
      {"", {}, false},
      {header.substr(0, header.size() - 1), {}, false},
      {"quor-installed 2 x\n" + line, {}, false},
      {header + line.substr(0, line.size() - 1), {}, false},
      {header + line + "\n", {}, false},
      {header + "[\"data/a.pak\",5000,\"" + std::string(64, 'A') + "\"]\n", {}, false},
      {header + "[\"data/a.pak\",5000,\"" + std::string(63, 'a') + "\"]\n", {}, false},
      {header + "[\"data/a.pak\",05000,\"" + kDigest + "\"]\n", {}, false},
      {header + "[\"data/a.pak\",18446744073709551616,\"" + kDigest + "\"]\n", {}, false},
      {header + "[\"data/a.pak\",-1,\"" + kDigest + "\"]\n", {}, false},
      {header + "[\"data/a.pak\",5e3,\"" + kDigest + "\"]\n", {}, false},
      {header + "[\"data/a.pak\", 5000,\"" + kDigest + "\"]\n", {}, false},
      {header + "[\"data/a.pak\",\"5000\",\"" + kDigest + "\"]\n", {}, false},
      {header + "[\"a\",\"b\",5000,\"" + kDigest + "\"]\n", {}, false},
      {header + "[data/a.pak,5000,\"" + kDigest + "\"]\n", {}, false},
      {header + "[\"bad\xFF\",5000,\"" + kDigest + "\"]\n", {}, false},
      {header + "[\"tab\tin\",5000,\"" + kDigest + "\"]\n", {}, false},
      {header + "[\"" + std::string(5000, 'a') + "\",5000,\"" + kDigest + "\"]\n", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    for (const std::size_t block : {0, 1, 2, 7, 64}) {
      std::vector<InstalledFile> files;
      EXPECT_EQ(installed_files_from_text(c.text, files, block), c.record) << block;
      EXPECT_EQ(paths_of(files), c.paths) << block;
    }
  }
}

// A file whose digest is none (a list may give one, and the version fast path accept the file)
// could never be met as installed: the record leaves it out.
TEST(InstalledFilesText, AFileWithoutADigestIsNotRecorded) {
  std::vector<InstalledFile> files = files_of({"data/a.pak", "data/b.pak"});
  files[1].sha256 = "not a digest";
  std::vector<InstalledFile> read;
  ASSERT_TRUE(installed_files_from_text(installed_files_text("x", files), read));
  EXPECT_EQ(paths_of(read), std::vector<std::string>{"data/a.pak"});
}

}  // namespace
}  // namespace quor::patch
