// The fast stamp reader must agree with the JSON library's reading of the same cache in every
// case: the same stamps, or the same type error.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "patch/install_state.h"
#include "support/data_folder.h"
#include "support/stamp_readings.h"
#include "support/temp_dir.h"

namespace quor::test {
namespace {


// Also written out literally in the JSON texts of the two saving tests below, so a change here has
// to be made there too.
constexpr const char* kFolder = "/games/Dravelin";

// The yardstick: parses the whole cache with the JSON library, then takes this folder's stamps out
// of it. Everything happens inside the callback, so that an exception becomes part of the
// StampReading.
StampReading reference_reading() {
  return read_stamps_with([] {
    Json index = patch::read_stamp_cache(false);
    return patch::load_stamp_table(patch::folder_stamps(index, kFolder));
  });
}

// Goes through the same wrapper as reference_reading, so a type error thrown by either reader can
// be compared like any other result.
StampReading fast_reading() {
  return read_stamps_with([] { return patch::read_folder_stamps(kFolder); });
}

class StampReaderTest : public ::testing::Test {
 protected:
  // The readers are given no file path; the cache they read is the file_index.json that the tests
  // write into this folder.
  ScopedDataFolder data;
};

// The table holds no expected results: both readers get the same file, and whatever the reference
// makes of it is right. A new case therefore needs only its text.
TEST_F(StampReaderTest, AgreesWithTheJsonLibraryOnEveryKindOfCache) {
  const std::string folder = std::string("\"") + kFolder + "\"";
  // Built by length, because a "\0" literal converted to a string would end at the NUL and come
  // out empty.
  const std::string nul(1, '\0');
  // FOLDER stands for the quoted folder key, so {FOLDER:5} is written as {"/games/Dravelin":5}.
  // Using it twice in a text gives a duplicate key. The number rows sit on the edges of 64 bits:
  // 18446744073709551615 is the largest unsigned value, 18446744073709551616 is one too many.
  const std::optional<std::string> cases[] = {
      std::nullopt,  // no file at all
      "",
      "null",
      "{not json",
      "[1,2]",
      "\"text\"",
      "5",
      "{}",
      R"({"/other":{"a":{"size":1,"mtime":2,"sha256":"x"}}})",
      "{FOLDER:5}",
      "{FOLDER:[]}",
      R"({FOLDER:{"a":5,"b":"x","c":[],"d":{"size":1,"mtime":2,"sha256":"ab"}}})",
      R"({FOLDER:{"a":{}}})",
      R"({FOLDER:{"a":{"size":"big","mtime":2,"sha256":"ab"}}})",
      R"({FOLDER:{"a":{"size":1,"mtime":null,"sha256":"ab"}}})",
      R"({FOLDER:{"a":{"size":1,"mtime":2,"sha256":7}}})",
      R"({FOLDER:{"a":{"size":true}}})",
      R"({FOLDER:{"a":{"size":1.9,"mtime":1e30,"sha256":""}}})",
      R"({FOLDER:{"a":{"size":-1,"mtime":-2.5}}})",
      R"({FOLDER:{"a":{"size":18446744073709551615,"mtime":9223372036854775808}}})",
      R"({FOLDER:{"a":{"size":1}},FOLDER:{"b":{"size":2}}})",
      R"({FOLDER:{"a":{"size":1,"size":3}}})",
      R"({FOLDER:{"ünïcode/ファイル":{"size":1,"mtime":2,"sha256":"ab"}},"/x":{"y":{}}})",
      "{FOLDER:{\"a\":{\"size\":1}},\"/x\":\"\xff\xfe\"}",
      // Texts the two parsers judge differently; the writer's parser decides.
      "\xef\xbb\xbf{FOLDER:{\"a\":{\"size\":1}}}",
      R"({FOLDER:{"a":{"size":1}}})" + nul + "junk",
      "1" + nul + "nul",
      R"({FOLDER:{"a":{"size":1}},"/x":18446744073709551616})",
      R"({FOLDER:{"a":{"size":18446744073709551616,"mtime":-9223372036854775809}}})",
      R"({FOLDER:{"a":{"size":1}},"/x":1e400})",
      R"({FOLDER:{"a":{"size":1}},"/x":)" + std::string(1100, '[') + std::string(1100, ']') + "}",
      // Nesting the launcher never writes: deep enough for the fast reader to hand it on, and
      // deep enough to count as damaged.
      R"({FOLDER:{"a":{"size":1}},"/x":)" + std::string(40, '[') + std::string(40, ']') + "}",
      R"({FOLDER:{"a":{"size":1}},"/x":)" + std::string(70, '[') + std::string(70, ']') + "}",
  };
  for (const std::optional<std::string>& content : cases) {
    if (!content) {
      // The result is ignored, since there may be no file to delete.
      std::remove((data / "file_index.json").c_str());
    } else {
      std::string text = *content;
      // Ends only because the replacement does not itself contain "FOLDER"; a kFolder with that
      // word in it would loop forever.
      for (std::size_t at; (at = text.find("FOLDER")) != std::string::npos;) {
        text.replace(at, 6, folder);
      }
      write_file(data / "file_index.json", text);
    }
    const StampReading expected = reference_reading();
    const StampReading actual = fast_reading();
    // Cut short because the nested cases run to as many as 2200 brackets.
    const std::string label = content ? content->substr(0, 120) : "(no file)";
    EXPECT_EQ(actual.threw, expected.threw) << label;
    EXPECT_EQ(actual.error, expected.error) << label;
    EXPECT_EQ(describe_stamps(actual.stamps), describe_stamps(expected.stamps)) << label;
  }
}

TEST_F(StampReaderTest, SavingRenewsOneFolderAndKeepsTheOthers) {
  write_file(data / "file_index.json",
             R"({"/other":{"x":{"mtime":1,"sha256":"o","size":1}},)"
             R"("/games/Dravelin":{"a":{"mtime":1,"sha256":"old","size":1},"b":7}})");
  // Each stamp is given as size, mtime, sha256, while the file lists its keys alphabetically: {5,
  // 6, "new"} comes out as "mtime":6,"sha256":"new","size":5.
  patch::save_renewed_stamps(kFolder, false, {{"a", {5, 6, "new"}}, {"c", {7, 8, "cc"}}});
  // "a" is replaced, "c" is added, and "b" survives although 7 is no stamp at all. The other
  // folder is carried over unchanged.
  EXPECT_EQ(read_file(data / "file_index.json"),
            R"({"/games/Dravelin":{"a":{"mtime":6,"sha256":"new","size":5},"b":7,)"
            R"("c":{"mtime":8,"sha256":"cc","size":7}},)"
            R"("/other":{"x":{"mtime":1,"sha256":"o","size":1}}})");

  // Works on the file left by the first save. With true, nothing old is merged in: "b" and "c" go
  // as well as "/other".
  patch::save_renewed_stamps(kFolder, true, {{"a", {5, 6, "new"}}});
  EXPECT_EQ(read_file(data / "file_index.json"),
            R"({"/games/Dravelin":{"a":{"mtime":6,"sha256":"new","size":5}}})")
      << "a full check keeps only this folder";
}

TEST_F(StampReaderTest, ACacheNestedWithoutBoundIsDamagedNotFatal) {
  // Writing a cache back out recurses into every member: a damaged file nested a million levels
  // deep must cost its stamps, not the launcher.
  const std::size_t depth = 1000000;
  write_file(data / "file_index.json",
             R"({"/games/Dravelin":{"a":{"mtime":1,"sha256":"old","size":1}},"/x":)" +
                 std::string(depth, '[') + std::string(depth, ']') + "}");
  // The stamp of "a" is well formed and the nesting lies under another key, yet it is lost too:
  // damage anywhere discards the whole cache.
  EXPECT_TRUE(patch::read_folder_stamps(kFolder).empty());
  // The flag is false, which would normally keep old entries, but a damaged cache offers none, so
  // the new file holds "b" alone.
  patch::save_renewed_stamps(kFolder, false, {{"b", {5, 6, "new"}}});
  EXPECT_EQ(read_file(data / "file_index.json"),
            R"({"/games/Dravelin":{"b":{"mtime":6,"sha256":"new","size":5}}})");
}

}  // namespace
}  // namespace quor::test
