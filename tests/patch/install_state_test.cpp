/*
 * Runs the version marker, the stamp cache and parent folder creation against real files in
 * temporary folders. SetUp points XDG_DATA_HOME at one of them, and the cache path resolves below
 * it. In the cache tests read_stamp_cache yields a JSON index, folder_stamps hands out a reference
 * into it, make_stamp fills entries, write_stamp_cache stores the whole, and load_stamp_table
 * turns one folder's JSON into typed stamps.
 */
#include "patch/install_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/json.h"
#include "support/temp_dir.h"

namespace quor::patch {
namespace {

namespace fs = std::filesystem;

// Every test gets its own data folder and client folder.
class InstallStateTest : public ::testing::Test {
 protected:
  // The variable belongs to the whole process and outlives the test, so each SetUp overwrites the
  // value left by the one before. It must be set before any cache call.
  void SetUp() override {
    ASSERT_EQ(setenv("XDG_DATA_HOME", data_home_.path().c_str(), 1), 0);
  }
  // Built without file_index_path(), so the path test compares two independent results.
  std::string index_file() const { return data_home_.path() + "/Quor/file_index.json"; }
  std::string marker() const { return client_.path() + "/.quor_version"; }

  test::TempDir data_home_{"quor-data"};
  test::TempDir client_{"quor-client"};
};

// ---- Version marker --------------------------------------------------------------------------

TEST_F(InstallStateTest, ReadsTheFirstLineTrimmed) {
  // In the first case the line feed cuts the text to "  2.1.8 \r", then blanks go from both ends
  // and the carriage return from the end. An empty first line gives an empty version; later lines
  // are not searched.
  const std::pair<std::string, std::string> cases[] = {
      {"  2.1.8 \r\n2.0.0\nmore\n", "2.1.8"},
      {"2.1.8\n", "2.1.8"},
      {"2.1.8", "2.1.8"},
      {"\t2.1.8\t\r\r\n", "2.1.8"},
      {"2.1 beta\n", "2.1 beta"},
      {"\n2.1.8\n", ""},
      {" \t \r\n", ""},
      {"", ""},
      {"\r2.1.8\n", "\r2.1.8"},  // only blanks and TABs go from the start
  };
  for (const auto& [content, expected] : cases) {
    SCOPED_TRACE(content);
    test::write_file(marker(), content);
    EXPECT_EQ(read_installed_version(client_.path()), expected);
  }
}

TEST_F(InstallStateTest, MissingMarkerReadsEmpty) {
  EXPECT_EQ(read_installed_version(client_.path()), "");
  EXPECT_EQ(read_installed_version(client_ / "no/such/folder"), "");
}

// A missing marker is an absent version (the client is taken by size); one that exists but cannot
// be read leaves the version unknown, so that nothing is taken on trust from it.
TEST_F(InstallStateTest, AMarkerThatCannotBeReadIsUnknownNotAbsent) {
  struct Case {
    const char* name;
    // A failed ASSERT inside the callable returns from the callable only, and the loop body goes
    // on.
    std::function<void()> make;
    bool readable;
  };
  // Readable concerns access, not content: 1,048,576 characters without a line feed still count. A
  // plain blocking open of the pipe would wait for a writer that never comes, so such a reader
  // would hang here instead of failing.
  const Case cases[] = {
      {"missing", [] {}, true},
      {"a version", [&] { test::write_file(marker(), "2.1.8\n"); }, true},
      {"a long first line", [&] { test::write_file(marker(), std::string(1 << 20, 'x')); }, true},
      {"a folder", [&] { std::filesystem::create_directory(marker()); }, false},
      {"a named pipe", [&] { ASSERT_EQ(::mkfifo(marker().c_str(), 0600), 0); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the file, folder or pipe of the previous case; mkfifo fails on a name already in use.
    std::filesystem::remove_all(marker());
    c.make();
    // Starts as the opposite of the expected value, so the call must set the flag in both
    // outcomes.
    bool readable = !c.readable;
    read_installed_version(client_.path(), &readable);
    EXPECT_EQ(readable, c.readable);
  }
}

TEST_F(InstallStateTest, WritesTheVersionAndOneLineFeed) {
  write_installed_version(client_.path(), "2.1.8");
  EXPECT_EQ(test::read_file(marker()), "2.1.8\n");
  write_installed_version(client_.path(), "2.2.0");
  EXPECT_EQ(test::read_file(marker()), "2.2.0\n");
  EXPECT_EQ(read_installed_version(client_.path()), "2.2.0");
  EXPECT_FALSE(test::file_exists(marker() + ".tmp"));
}

TEST_F(InstallStateTest, EmptyVersionLeavesTheMarkerAlone) {
  write_installed_version(client_.path(), "");
  EXPECT_FALSE(test::file_exists(marker()));
  // The CRLF and the second line would vanish in any rewrite, even one with the same version.
  test::write_file(marker(), "2.1.0\r\nkept\n");
  write_installed_version(client_.path(), "");
  EXPECT_EQ(test::read_file(marker()), "2.1.0\r\nkept\n");
}

// An exception would fail this test as well, so the writer has to give up quietly and must not
// create the folder.
TEST_F(InstallStateTest, WritingIntoAMissingFolderIsSilent) {
  write_installed_version(client_ / "missing", "2.1.8");
  EXPECT_FALSE(fs::exists(client_ / "missing"));
}

// ---- Stamp cache -----------------------------------------------------------------------------

TEST_F(InstallStateTest, CacheLivesInTheDataFolder) {
  EXPECT_EQ(file_index_path(), index_file());
}

TEST_F(InstallStateTest, MissingCacheIsAnEmptyObject) {
  const Json index = read_stamp_cache(false);
  EXPECT_TRUE(index.is_object());
  EXPECT_TRUE(index.empty());
}

TEST_F(InstallStateTest, FoldersKeepSeparateStampsAcrossARoundTrip) {
  // It still fits in 64 unsigned bits, whose limit is about 1.84e19, so the time has to stay
  // unsigned through writing and parsing.
  const std::uint64_t big_time = 13000000000000000000ull;  // above the signed 64-bit range
  Json index = read_stamp_cache(false);
  // Both folders use the same file name; with a key made of the name alone, the second stamp would
  // replace the first.
  folder_stamps(index, "/games/a")["x.pk"] = make_stamp(1, big_time, "d1");
  folder_stamps(index, "/games/b")["x.pk"] = make_stamp(2, 20, "d2");
  write_stamp_cache(index);

  Json again = read_stamp_cache(false);
  const StampTable a = load_stamp_table(folder_stamps(again, "/games/a"));
  const StampTable b = load_stamp_table(folder_stamps(again, "/games/b"));
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a.at("x.pk").size, 1u);
  EXPECT_EQ(a.at("x.pk").mtime, big_time);
  EXPECT_EQ(a.at("x.pk").sha256, "d1");
  EXPECT_EQ(b.at("x.pk").size, 2u);
  EXPECT_EQ(b.at("x.pk").mtime, 20u);
  EXPECT_EQ(b.at("x.pk").sha256, "d2");
  // The folder text is used unchanged: a trailing separator is another folder.
  EXPECT_TRUE(load_stamp_table(folder_stamps(again, "/games/a/")).empty());
}

TEST_F(InstallStateTest, FullCheckStartsEmptyAndDropsOtherFolders) {
  // Passing true ignores the stored content, and the write does not merge with the file on disk,
  // so "/b" and the old "x" are gone afterwards.
  test::write_file(index_file(), R"({"/a":{"x":{"mtime":1,"sha256":"d","size":1}},"/b":{}})");
  Json index = read_stamp_cache(true);
  EXPECT_EQ(index, Json::object());
  folder_stamps(index, "/a")["y"] = make_stamp(3, 4, "e");
  write_stamp_cache(index);
  EXPECT_EQ(test::read_file(index_file()), R"({"/a":{"y":{"mtime":4,"sha256":"e","size":3}}})");
}

TEST_F(InstallStateTest, UnusableCacheFilesCountAsEmpty) {
  // "null" is valid JSON yet counts as empty too, and "{} {}" fails because of the text after the
  // first value.
  for (const std::string content : {"", "not json", "{\"/a\":", "null", "{} {}", "\xff"}) {
    SCOPED_TRACE(content);
    test::write_file(index_file(), content);
    Json index = read_stamp_cache(false);
    EXPECT_EQ(index, Json::object());
    EXPECT_TRUE(folder_stamps(index, "/a").empty());
  }
}

// A valid array passes through the reader unchanged; the error appears only when a folder is
// looked up by its text key.
TEST_F(InstallStateTest, ArrayTopLevelThrowsOnFolderLookup) {
  test::write_file(index_file(), "[1,2]");
  Json index = read_stamp_cache(false);
  EXPECT_THROW(folder_stamps(index, "/a"), Json::type_error);
}

// Only the requested folder is repaired: 5 becomes an empty object, while the incomplete stamp
// under "/b" stays as it is.
TEST_F(InstallStateTest, FolderOfAnotherTypeIsReplacedAndOthersKept) {
  test::write_file(index_file(), R"({"/a":5,"/b":{"x":{"size":1}}})");
  Json index = read_stamp_cache(false);
  Json& folder = folder_stamps(index, "/a");
  EXPECT_EQ(folder, Json::object());
  EXPECT_EQ(index["/b"], Json::parse(R"({"x":{"size":1}})"));
}

TEST_F(InstallStateTest, StampMembersOfOtherTypesAreSkipped) {
  // Entries "a" to "d" are not objects and are dropped, leaving two of six. Absent members fall
  // back to zero or empty text, and unknown ones are ignored.
  const Json folder = Json::parse(
      R"({"a":5,"b":"x","c":[1],"d":null,"e":{},"f":{"size":7.9,"mtime":3,"sha256":"s","extra":1}})");
  const StampTable table = load_stamp_table(folder);
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table.at("e").size, 0u);
  EXPECT_EQ(table.at("e").mtime, 0u);
  EXPECT_EQ(table.at("e").sha256, "");
  EXPECT_EQ(table.at("f").size, 7u);  // floating values are truncated
  EXPECT_EQ(table.at("f").mtime, 3u);
  EXPECT_EQ(table.at("f").sha256, "s");
}

// Absent members get defaults, but a present one of the wrong type throws, null included.
TEST_F(InstallStateTest, WrongTypedStampMembersThrow) {
  for (const char* text : {R"({"a":{"size":"1"}})", R"({"a":{"mtime":true}})",
                           R"({"a":{"sha256":5}})", R"({"a":{"size":null}})"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(load_stamp_table(Json::parse(text)), Json::type_error);
  }
}

TEST_F(InstallStateTest, CacheIsWrittenCompactAndSortedWithoutATemporaryFile) {
  Json index = Json::object();
  // Keys are sorted by byte value, not by insertion: "A" is 0x41, "b" is 0x62 and the last name
  // starts with 0xC3. Non-ASCII text is written as raw UTF-8, not as escapes.
  Json& folder = folder_stamps(index, "/c/\xC3\xBC");
  folder["b.pk"] = make_stamp(2, 20, "d2");
  folder["A.pk"] = make_stamp(1, 10, "d1");
  folder["\xC3\xA9.pk"] = make_stamp(3, 30, "d3");
  // The lookup alone adds the folder, hence the empty "/a" object in the output.
  folder_stamps(index, "/a");
  write_stamp_cache(index);
  EXPECT_EQ(test::read_file(index_file()),
            "{\"/a\":{},\"/c/\xC3\xBC\":{"
            "\"A.pk\":{\"mtime\":10,\"sha256\":\"d1\",\"size\":1},"
            "\"b.pk\":{\"mtime\":20,\"sha256\":\"d2\",\"size\":2},"
            "\"\xC3\xA9.pk\":{\"mtime\":30,\"sha256\":\"d3\",\"size\":3}}}");
  EXPECT_FALSE(test::file_exists(index_file() + ".tmp"));
}

TEST_F(InstallStateTest, KeyThatIsNotUtf8DoesNotLoseTheCache) {
  Json index = Json::object();
  folder_stamps(index, "/a")["ok"] = make_stamp(1, 1, "d");
  // The byte 0xFF never occurs in UTF-8, and a strict JSON dump throws on it. Only the survival of
  // "ok" is required; the fate of this entry is left open.
  folder_stamps(index, "/a")["bad\xff"] = make_stamp(2, 2, "e");
  ASSERT_NO_THROW(write_stamp_cache(index));
  Json again = read_stamp_cache(false);
  EXPECT_EQ(load_stamp_table(folder_stamps(again, "/a")).count("ok"), 1u);
}

// ---- Folders above a file ----------------------------------------------------------------------

TEST_F(InstallStateTest, MakesEveryMissingParentFolder) {
  // The last component is taken as the file name, so folders are made down to "ab" and "cd.chk" is
  // not created.
  const std::string file = client_ / ".quor_staging/_chunks/ab/cd.chk";
  make_parent_dirs(file);
  EXPECT_TRUE(fs::is_directory(client_ / ".quor_staging/_chunks/ab"));
  EXPECT_FALSE(fs::exists(file));
  make_parent_dirs(file);  // existing folders are fine
  EXPECT_TRUE(fs::is_directory(client_ / ".quor_staging/_chunks/ab"));
}

TEST_F(InstallStateTest, ParentFoldersOfAFolderPathAndOfABareName) {
  // With a trailing separator the last component is empty, so "y" itself is created. A bare name
  // has no parent, and nothing is made.
  make_parent_dirs(client_ / "x/y/");
  EXPECT_TRUE(fs::is_directory(client_ / "x/y"));
  make_parent_dirs("bare-name-without-folder");
  EXPECT_FALSE(fs::exists("bare-name-without-folder"));
}

TEST_F(InstallStateTest, ParentOfAFileInTheWayIsNotCreated) {
  // No folder can be made below a regular file; the call must return without throwing and leave
  // that file's content intact.
  test::write_file(client_ / "blocker", "file");
  make_parent_dirs(client_ / "blocker/a/b.txt");
  EXPECT_FALSE(fs::is_directory(client_ / "blocker"));
  EXPECT_EQ(test::read_file(client_ / "blocker"), "file");
}

}  // namespace
}  // namespace quor::patch
