/*
 * Checks the text helpers that the launcher's other code builds on, with tables of inputs and
 * exact results: version order, client paths, ASCII case, decimal parsing and hex. Each test calls
 * pure functions and shares no state with the others, so they can run in any order. Much of the
 * weight lies on odd input, such as empty text, trailing junk, mixed separators and numbers beyond
 * the range, where the helpers give a defined result instead of an error. Hex decoding is the
 * exception, as it reports failure.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/hex.h"
#include "common/text.h"

namespace quor {
namespace {

struct VersionCase {
  const char* a;
  const char* b;
  int expected;
};

TEST(CompareVersions, OrdersNumbersNotText) {
  // Just the digit runs count and missing ones are 0, so "2.1" equals "2.1.0" and "2..1" equals
  // "2.1". Letters merely separate: "2.1.8-beta" has no further number and equals "2.1.8", while
  // "2.1.8 rc2" reads as 2, 1, 8, 2 and beats "rc1".
  const VersionCase cases[] = {
      {"2.1.8", "2.1.10", -1},  {"2.1.10", "2.1.8", 1},   {"2.1", "2.1.0", 0},
      {"2.1.0", "2.1", 0},      {"2.2", "2.1.9", 1},      {"2.1.8-beta", "2.1.8", 0},
      {"2.1.8", "2.1.8", 0},    {"", "0", 0},             {"", "0.0.1", -1},
      {"v3", "2.9.9", 1},       {"2_1_8", "2.1.8", 0},    {"2..1", "2.1", 0},
      {"10", "9", 1},           {"2.1.8", "2.1.8.1", -1}, {"007", "7", 0},
      {"2.1.8 rc2", "2.1.8 rc1", 1},
  };
  for (const VersionCase& c : cases) {
    EXPECT_EQ(compare_versions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
  }
}

// Digit runs accumulate in a signed 32-bit value and wrap like it: 2147483648 becomes the most
// negative number, so it sorts below 1.
TEST(CompareVersions, HugeNumbersWrapLikeA32BitInteger) {
  EXPECT_EQ(compare_versions("2147483647", "2147483646"), 1);
  EXPECT_EQ(compare_versions("2147483648", "1"), -1);
  // 4294967296 is 2^32 and wraps to 0; one more wraps to 1.
  EXPECT_EQ(compare_versions("4294967296", "0"), 0);
  EXPECT_EQ(compare_versions("4294967297", "1"), 0);
}

// "|" in an expectation is the separator the join writes: "/" on Linux, "\\" on Windows, so one
// table holds for both editions.
TEST(JoinClientPath, OneNativeSeparatorBetweenAndWithin) {
  struct Case {
    const char* dir;
    const char* rel;
    const char* expected;
  };
  // A separator that already ends the folder is kept as it is and none is added, while both kinds
  // of slash inside the relative path become the native one. The folder's own slashes stay
  // untouched. An empty folder still gets a separator, which makes the result start at the root.
  const Case cases[] = {
      {"/games/dravelin", "data/a.pk", "/games/dravelin|data|a.pk"},
      {"/games/dravelin/", "data/a.pk", "/games/dravelin/data|a.pk"},
      {"/games/dravelin", "data\\ui\\x.dds", "/games/dravelin|data|ui|x.dds"},
      {"C:\\Games\\", "engine.exe", "C:\\Games\\engine.exe"},
      {"C:\\Games", "data/ui\\x.dds", "C:\\Games|data|ui|x.dds"},
      {"client", "engine.exe", "client|engine.exe"},
      {"", "engine.exe", "|engine.exe"},
  };
  for (const Case& c : cases) {
    std::string expected = c.expected;
    std::replace(expected.begin(), expected.end(), '|', kNativePathSeparator);
    EXPECT_EQ(join_client_path(c.dir, c.rel), expected) << c.dir << " + " << c.rel;
  }
}

TEST(PathText, ParentFolderAndTrailingSlashes) {
  // The cut is at the last slash of either kind, and that slash goes too. So "/file" and "file"
  // both give an empty text, and the root cannot be told from no folder.
  EXPECT_EQ(parent_folder("/a/b/c.txt"), "/a/b");
  EXPECT_EQ(parent_folder("a\\b"), "a");
  EXPECT_EQ(parent_folder("file"), "");
  EXPECT_EQ(parent_folder("/file"), "");
  EXPECT_EQ(strip_trailing_slashes("http://h/patch///"), "http://h/patch");
  EXPECT_EQ(strip_trailing_slashes("http://h/patch"), "http://h/patch");
  EXPECT_EQ(strip_trailing_slashes("///"), "");
}

TEST(AsciiText, CaseFoldingLeavesUtf8Alone) {
  // Just A to Z change. The bytes of a UTF-8 letter lie outside that range, so "Ä" stays a capital
  // and does not equal "ä".
  EXPECT_EQ(to_lower_ascii("Data/UI/Ärger.DDS"), "data/ui/Ärger.dds");
  EXPECT_TRUE(iequals_ascii("ENGINE.exe", "engine.EXE"));
  EXPECT_FALSE(iequals_ascii("engine.exe", "engine.exe.bak"));
  EXPECT_FALSE(iequals_ascii("Ä", "ä"));
  EXPECT_TRUE(starts_with("data/ui/x", "data/ui/"));
  EXPECT_FALSE(starts_with("data", "data/ui/"));
  EXPECT_TRUE(ends_with("release.json.sig", ".sig"));
  // A text shorter than the suffix is a plain false.
  EXPECT_FALSE(ends_with("sig", ".sig"));
}

TEST(ParseDecimal, U64BehavesLikeStrtoull) {
  struct Case {
    std::string text;
    unsigned long long expected;
  };
  // A minus sign negates within 64 bits, so "-1" gives the largest value. Text beyond the range,
  // from 2^64 on, stops at that same value, so the two cannot be told apart by the result.
  const std::vector<Case> cases = {
      {"100", 100},
      {"  \t42", 42},
      {"12abc", 12},
      {"abc", 0},
      {"", 0},
      {"+7", 7},
      {"-1", 18446744073709551615ull},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 18446744073709551615ull},
      {"99999999999999999999999", 18446744073709551615ull},
      {"0012", 12},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_decimal_u64(c.text), c.expected) << c.text;
}

TEST(ParseDecimal, I32SaturatesAtThe32BitRange) {
  struct Case {
    std::string text;
    long expected;
  };
  // Unlike the version numbers above, these stop at the limits and do not wrap: 2147483648 gives
  // 2147483647. The lowest value is written as a subtraction because 2147483648 does not fit a
  // 32-bit long, the size of long on Windows.
  const std::vector<Case> cases = {
      {"1920", 1920},        {" -5", -5},
      {"+8", 8},             {"60fps", 60},
      {"x", 0},              {"", 0},
      {"-", 0},              {"2147483647", 2147483647},
      {"2147483648", 2147483647}, {"-2147483648", -2147483647L - 1},
      {"-99999999999999999999", -2147483647L - 1},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_decimal_i32(c.text), c.expected) << c.text;
}

TEST(Hex, RoundTripAndRejects) {
  const unsigned char bytes[] = {0x00, 0x9f, 0xab, 0xff};
  EXPECT_EQ(to_hex_lower(bytes, sizeof bytes), "009fabff");
  std::vector<std::uint8_t> decoded;
  ASSERT_TRUE(decode_hex("009FabFF", decoded));
  EXPECT_EQ(decoded, std::vector<std::uint8_t>(bytes, bytes + sizeof bytes));
  // Empty text is valid and means no bytes; the four bytes decoded before must be gone.
  EXPECT_TRUE(decode_hex("", decoded));
  EXPECT_TRUE(decoded.empty());
  decoded = {1};
  // The three rejected inputs are an odd number of digits, a letter beyond f, and a space in place
  // of a digit.
  EXPECT_FALSE(decode_hex("abc", decoded));
  EXPECT_FALSE(decode_hex("0g", decoded));
  EXPECT_FALSE(decode_hex("0 ", decoded));
  EXPECT_EQ(decoded, std::vector<std::uint8_t>{1}) << "a failed decode leaves the output alone";
}

}  // namespace
}  // namespace quor
