#include "patch/verify/file_list.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.h"
#include "patch/release/service_settings.h"
#include "patch/transfer/transfer.h"
#include "patch/sha256.h"
#include "patch/release/signed_document.h"
#include "support/client_fixture.h"
#include "support/fault_http_server.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"
#include "support/zstd_frames.h"

namespace quor::patch {
namespace {

using namespace std::string_literals;

const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');

using test::zstd_compress;

// ---- Verification index text --------------------------------------------------------------------

struct ExpectedEntry {
  std::string path;
  std::uint64_t size;
  std::string sha256;
  std::string v;
  bool critical;
  bool player_file = false;
};

struct IndexCase {
  const char* name;
  std::string text;
  std::vector<ExpectedEntry> expected;
};

void expect_entries(const std::vector<FileEntry>& actual, const std::vector<ExpectedEntry>& expected,
                    const std::string& client_dir) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    EXPECT_EQ(actual[i].path, expected[i].path);
    EXPECT_EQ(actual[i].full_path, client_dir + "/" + expected[i].path);
    EXPECT_EQ(actual[i].size, expected[i].size);
    EXPECT_EQ(actual[i].sha256, expected[i].sha256);
    EXPECT_EQ(actual[i].v, expected[i].v);
    EXPECT_EQ(actual[i].critical, expected[i].critical);
    EXPECT_EQ(actual[i].player_file, expected[i].player_file);
  }
}

TEST(VerifyIndex, ParsesLines) {
  const IndexCase cases[] = {
      {"mark 1 makes a file critical",
       "maps/x.map\t100\t" + kDigestA + "\t2.1.0\t1\n",
       {{"maps/x.map", 100, kDigestA, "2.1.0", true}}},
      {"mark 0 leaves it to the built-in rule",
       "maps/x.map\t100\t" + kDigestA + "\t2.1.0\t0\nengine.exe\t5\t" + kDigestB + "\t2.1.0\t0\n",
       {{"maps/x.map", 100, kDigestA, "2.1.0", false}, {"engine.exe", 5, kDigestB, "2.1.0", true}}},
      {"empty fifth column leaves it to the built-in rule",
       "maps/x.map\t100\t" + kDigestA + "\t2.1.0\t\nData/UI/a.dds\t1\t\t\t\n",
       {{"maps/x.map", 100, kDigestA, "2.1.0", false}, {"Data/UI/a.dds", 1, "", "", true}}},
      {"only the first character of the mark counts",
       "a\t1\td\tv\t10\nb\t1\td\tv\t 1\nc\t1\td\tv\t1\textra\td\n",
       {{"a", 1, "d", "v", true}, {"b", 1, "d", "v", false}, {"c", 1, "d", "v", true}}},
      {"three TABs skip the line",
       "maps/x.map\t100\t" + kDigestA + "\t2.1.0\nb\t2\td\tv\t0\n",
       {{"b", 2, "d", "v", false}}},
      {"CRLF line ends", "a\t1\td\t2.1\t1\r\nb\t2\td\t2.2\t\r\n",
       {{"a", 1, "d", "2.1", true}, {"b", 2, "d", "2.2", false}}},
      {"last line without LF", "a\t1\td\tv\t0\nb\t2\td\tv\t1",
       {{"a", 1, "d", "v", false}, {"b", 2, "d", "v", true}}},
      {"empty lines skipped", "\n\r\n\na\t1\td\tv\t0\n\n\r\n",
       {{"a", 1, "d", "v", false}}},
      {"size read like strtoull",
       "a\t  42abc\td\tv\t0\nb\t\td\tv\t0\nc\tx9\td\tv\t0\nd\t99999999999999999999999\td\tv\t0\n",
       {{"a", 42, "d", "v", false},
        {"b", 0, "d", "v", false},
        {"c", 0, "d", "v", false},
        {"d", 18446744073709551615ull, "d", "v", false}}},
      {"columns are not trimmed", "a\t1\t d \t v \t0\n", {{"a", 1, " d ", " v ", false}}},
      {"empty text", "", {}},
  };
  for (const IndexCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FileEntry> entries(3);  // stale content must not survive
    std::uint64_t total = 77;
    std::string error = "untouched";
    ASSERT_TRUE(parse_verify_index(c.text, "/client", entries, total, error));
    EXPECT_EQ(error, "untouched");
    expect_entries(entries, c.expected, "/client");
    std::uint64_t expected_total = 0;
    for (const ExpectedEntry& e : c.expected) expected_total += e.size;
    EXPECT_EQ(total, expected_total);
  }
}

// A sixth column marks the player's files, as the fifth marks critical ones, and the game's
// settings file at the top of the folder is one in any letter case whatever the columns say.
TEST(VerifyIndex, TheSixthColumnAndTheSettingsFileNameMarkThePlayersFiles) {
  const IndexCase cases[] = {
      {"sixth column 1", "config/keys.cfg\t7\td\tv\t0\t1\n",
       {{"config/keys.cfg", 7, "d", "v", false, true}}},
      {"critical and the player's", "a\t1\td\tv\t1\t1\n", {{"a", 1, "d", "v", true, true}}},
      {"sixth column 0, empty or absent",
       "a\t1\td\tv\t0\t0\nb\t1\td\tv\t1\t\nc\t1\td\tv\t0\n",
       {{"a", 1, "d", "v", false, false},
        {"b", 1, "d", "v", true, false},
        {"c", 1, "d", "v", false, false}}},
      {"only its first character counts", "a\t1\td\tv\t0\t1x\tmore\nb\t1\td\tv\t0\t 1\n",
       {{"a", 1, "d", "v", false, true}, {"b", 1, "d", "v", false, false}}},
      {"a fifth column that starts with 1 is not the sixth", "a\t1\td\tv\t11\n",
       {{"a", 1, "d", "v", true, false}}},
      {"the settings file in any letter case, unmarked",
       "setting.ini\t3\td\tv\t0\n", {{"setting.ini", 3, "d", "v", false, true}}},
      {"Setting.INI", "Setting.INI\t3\td\tv\t0\t0\n", {{"Setting.INI", 3, "d", "v", false, true}}},
      {"SETTING.ini", "SETTING.ini\t3\td\tv\t\n", {{"SETTING.ini", 3, "d", "v", false, true}}},
      {"only at the top, only that name",
       "data/setting.ini\t1\td\tv\t0\nsetting.ini.bak\t1\td\tv\t0\nsettings.ini\t1\td\tv\t0\n"
       "setting.ini/x\t1\td\tv\t0\n",
       {{"data/setting.ini", 1, "d", "v", false, false},
        {"setting.ini.bak", 1, "d", "v", false, false},
        {"settings.ini", 1, "d", "v", false, false},
        {"setting.ini/x", 1, "d", "v", false, false}}},
  };
  for (const IndexCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FileEntry> entries;
    std::uint64_t total = 0;
    std::string error;
    ASSERT_TRUE(parse_verify_index(c.text, "/client", entries, total, error)) << error;
    expect_entries(entries, c.expected, "/client");
  }
}

TEST(VerifyIndex, RejectsUnsafePaths) {
  const std::pair<std::string, std::string> cases[] = {
      {"ok\t1\td\tv\t0\n../evil\t1\td\tv\t0\n", "../evil"},
      {"\t1\td\tv\t0\n", ""},
      {"C:/Windows/x\t1\td\tv\t0\n", "C:/Windows/x"},
      {"a//b\t1\td\tv\t0\n", "a//b"},
      {"/etc/passwd\t1\td\tv\t1\n", "/etc/passwd"},
  };
  for (const auto& [text, path] : cases) {
    std::vector<FileEntry> entries;
    std::uint64_t total = 0;
    std::string error;
    EXPECT_FALSE(parse_verify_index(text, "/client", entries, total, error));
    EXPECT_EQ(error, "Unsafe manifest path rejected: " + path);
  }
}

// Paths that name one file where letter case does not count, as Windows counts it, and either
// separator works (the Windows edition, and Wine as the game sees the folder): every run would
// rewrite that file.
const std::pair<std::string, std::string> kDuplicatePaths[] = {
    {"maps/castle.map", "maps/castle.map"},
    {"maps/castle.map", "MAPS/Castle.map"},
    {"maps/castle.map", "maps\\castle.map"},
    {"Data\\UI\\a.dds", "data/ui/A.DDS"},
    {"\xC3\x84.dat", "\xC3\xA4.dat"},                                   // Ä, ä
    {"data/\xCE\xA3\xCE\xA5\xCE\x9D.pk", "DATA/\xCF\x83\xCF\x85\xCE\xBD.pk"},  // ΣΥΝ, συν
    {"\xD0\x9A\xD0\xB0\xD1\x80\xD1\x82\xD0\xB0.map",
     "\xD0\xBA\xD0\x90\xD0\xA0\xD0\xA2\xD0\xB0.MAP"},                  // Карта, кАРТа
};

// Names that only look alike stay apart: no letter folds into two (ß and SS), nor into ASCII
// (dotless ı and I), nor outside the BMP (Deseret 𐐨 and 𐐀).
const std::vector<std::string> kDistinctPaths = {
    "maps/castle.map", "maps/castle.map.bak", "maps_castle.map", "\xC3\x9F.dat", "SS.dat",
    "\xC4\xB1.dat",  "I.dat",               "\xF0\x90\x90\xA8",  "\xF0\x90\x90\x80",
};

TEST(VerifyIndex, RejectsPathsNamingAnEarlierLinesFile) {
  for (const auto& [first, second] : kDuplicatePaths) {
    SCOPED_TRACE(first + " then " + second);
    const std::string text =
        first + "\t1\td\tv\t0\nother\t2\td\tv\t0\n" + second + "\t3\te\tv\t0\n";
    std::vector<FileEntry> entries;
    std::uint64_t total = 0;
    std::string error;
    EXPECT_FALSE(parse_verify_index(text, "/client", entries, total, error));
    EXPECT_EQ(error, "Duplicate manifest path rejected: " + second);
  }
  std::vector<FileEntry> entries;
  std::uint64_t total = 0;
  std::string error;
  std::string alike;
  for (const std::string& path : kDistinctPaths) alike += path + "\t1\td\tv\t0\n";
  EXPECT_TRUE(parse_verify_index(alike, "/client", entries, total, error)) << error;
  EXPECT_EQ(entries.size(), kDistinctPaths.size());
}

// The index is plain bytes: a path that is not UTF-8 must neither crash the rule nor slip past
// it. Its stray bytes count as themselves, the letters around them fold.
TEST(VerifyIndex, PathsThatAreNotUtf8FoldAroundTheirStrayBytes) {
  const std::pair<std::string, std::string> duplicates[] = {
      {"bad\xFF.pk", "BAD\xFF.pk"},
      {"\xC3\xA4\xC3/x", "\xC3\x84\xC3/X"},  // ä, Ä before a cut sequence
      {"cut\xE2\x82", "CUT\xE2\x82"},
  };
  for (const auto& [first, second] : duplicates) {
    SCOPED_TRACE(first + " then " + second);
    std::vector<FileEntry> entries;
    std::uint64_t total = 0;
    std::string error;
    EXPECT_FALSE(parse_verify_index(first + "\t1\td\tv\t0\n" + second + "\t1\td\tv\t0\n",
                                    "/client", entries, total, error));
    EXPECT_EQ(error, "Duplicate manifest path rejected: " + second);
  }
  std::vector<FileEntry> entries;
  std::uint64_t total = 0;
  std::string error;
  EXPECT_TRUE(parse_verify_index("bad\xFF.pk\t1\td\tv\t0\nbad\xFE.pk\t1\td\tv\t0\n"
                                 "a\xC3.pk\t1\td\tv\t0\na\xC3\x83.pk\t1\td\tv\t0\n",
                                 "/client", entries, total, error))
      << error;
  EXPECT_EQ(entries.size(), 4u);
}

// Lists no client folder can hold, each with the path the refusal names: a launcher's own entry
// (a repair would overwrite its state, or stage the file where the end of the run deletes it), or
// a file inside another listed file (every run would replace one, then fail at the other).
struct ImpossibleList {
  std::vector<std::string> paths;
  std::string error;
};
const ImpossibleList kImpossibleLists[] = {
    {{"ok.txt", ".quor_staging/x"}, "Reserved manifest path rejected: .quor_staging/x"},
    {{".quor_staging"}, "Reserved manifest path rejected: .quor_staging"},
    {{".quor_staging/"}, "Reserved manifest path rejected: .quor_staging/"},
    {{".QUOR_Staging\\_chunks\\a.chk"},
     "Reserved manifest path rejected: .QUOR_Staging\\_chunks\\a.chk"},
    {{".quor_version"}, "Reserved manifest path rejected: .quor_version"},
    {{".Quor_Version.TMP"}, "Reserved manifest path rejected: .Quor_Version.TMP"},
    {{".quor_version/x"}, "Reserved manifest path rejected: .quor_version/x"},
    {{".quor_lock"}, "Reserved manifest path rejected: .quor_lock"},
    {{"a", ".QUOR_Lock"}, "Reserved manifest path rejected: .QUOR_Lock"},
    {{".quor_lock\\x"}, "Reserved manifest path rejected: .quor_lock\\x"},
    {{"a", "a/b"}, "Manifest path inside a listed file rejected: a/b"},
    {{"a/b", "other", "a"}, "Manifest path inside a listed file rejected: a/b"},
    {{"x", "x/"}, "Manifest path inside a listed file rejected: x/"},
    {{"x/", "x"}, "Manifest path inside a listed file rejected: x/"},
    {{"x/", "x/y"}, "Manifest path inside a listed file rejected: x/y"},
    {{"data/maps", "data/maps/deep/castle.map"},
     "Manifest path inside a listed file rejected: data/maps/deep/castle.map"},
    {{"Data\\Maps", "data/maps/castle.map"},
     "Manifest path inside a listed file rejected: data/maps/castle.map"},
    {{"data/a.bin", "data/b.bin", "DATA/A.BIN/c"},
     "Manifest path inside a listed file rejected: DATA/A.BIN/c"},
    {{"\xC3\x84", "\xC3\xA4/x"}, "Manifest path inside a listed file rejected: \xC3\xA4/x"},
};

// Names that only look like the ones above are game files like any other.
const std::vector<std::string> kPossibleList = {
    "data/.quor_staging/x", "data/.quor_version", ".quor_stagingx", ".quor_version.bak",
    "quor_version",         "data/.quor_lock",    ".quor_lockx",    "a.b",
    "a/b",                  "ab/c",               "a/bc",           "x/y/"};

std::string index_of(const std::vector<std::string>& paths) {
  std::string text;
  for (const std::string& path : paths) text += path + "\t1\td\tv\t0\n";
  return text;
}

TEST(VerifyIndex, RefusesListsNoClientFolderCanHold) {
  for (const ImpossibleList& list : kImpossibleLists) {
    const std::string text = index_of(list.paths);
    SCOPED_TRACE(text);
    std::vector<FileEntry> entries;
    std::uint64_t total = 0;
    std::string error;
    EXPECT_FALSE(parse_verify_index(text, "/client", entries, total, error));
    EXPECT_EQ(error, list.error);
  }
  std::vector<FileEntry> entries;
  std::uint64_t total = 0;
  std::string error;
  EXPECT_TRUE(parse_verify_index(index_of(kPossibleList), "/client", entries, total, error))
      << error;
  EXPECT_EQ(entries.size(), kPossibleList.size());
}

TEST(VerifyIndex, FindsTheOneDuplicateAmongManyPaths) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "data/f" + std::to_string(i) + ".bin\t1\td\tv\t0\n";
  std::vector<FileEntry> entries;
  std::uint64_t total = 0;
  std::string error;
  ASSERT_TRUE(parse_verify_index(text, "/client", entries, total, error)) << error;
  EXPECT_EQ(entries.size(), 20000u);
  EXPECT_FALSE(parse_verify_index(text + "DATA\\F19999.BIN\t1\td\tv\t0\n", "/client", entries,
                                  total, error));
  EXPECT_EQ(error, "Duplicate manifest path rejected: DATA\\F19999.BIN");
}

TEST(VerifyIndex, BackslashesBecomeSeparatorsInTheFullPath) {
  std::vector<FileEntry> entries;
  std::uint64_t total = 0;
  std::string error;
  ASSERT_TRUE(parse_verify_index("data\\ui\\x\t1\td\tv\t0\n", "/client/", entries, total, error));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].path, "data\\ui\\x");
  EXPECT_EQ(entries[0].full_path, "/client/data/ui/x");
  EXPECT_FALSE(entries[0].critical);
}

// ---- Against a real patch service --------------------------------------------------------------

// A small published tree: the same three files in the index and the manifest.
const std::string kIndexText = "engine.exe\t10\t" + kDigestA + "\t2.1.0\t0\n" +
                               "maps/castle.map\t20\t" + kDigestB + "\t2.1.0\t1\n" +
                               "readme.txt\t30\t" + kDigestA + "\t\t0\n";

const std::string kManifestText = R"({"critical_maps":["Maps/Castle.map",5,null],"files":[)"
                                  R"({"path":"engine.exe","size":10,"sha256":")" + kDigestA +
                                  R"(","v":"2.1.0","chunks":[]},)"
                                  R"({"path":"maps/castle.map","size":20.9,"sha256":")" +
                                  kDigestB + R"(","v":"2.1.0"},)"
                                  R"({"path":"readme.txt","size":30})"
                                  R"(],"other":{"ignored":true}})";

const std::vector<ExpectedEntry> kIndexEntries = {
    {"engine.exe", 10, kDigestA, "2.1.0", true},
    {"maps/castle.map", 20, kDigestB, "2.1.0", true},
    {"readme.txt", 30, kDigestA, "", false},
};
// The manifest form marks maps/castle.map through critical_maps and truncates 20.9.
const std::vector<ExpectedEntry> kManifestEntries = {
    {"engine.exe", 10, kDigestA, "2.1.0", true},
    {"maps/castle.map", 20, kDigestB, "2.1.0", true},
    {"readme.txt", 30, "", "", false},
};

class PatchServiceTest : public ::testing::Test {
 protected:
  PatchServiceTest()
      : settings_(test::test_service_settings()),
        server_(root_.path()),
        session_(open_transfer_session()) {}
  ~PatchServiceTest() override { close_transfer_session(session_); }

  void put(const std::string& rel, const std::string& bytes) { test::write_file(root_ / rel, bytes); }

  // Serves the index and both manifest forms under `prefix` and returns a release naming them.
  Json publish_all(const std::string& prefix) {
    put(prefix + "verify_index.tsv.zst", zstd_compress(kIndexText));
    put(prefix + "manifest.json", kManifestText);
    put(prefix + "manifest.json.zst", zstd_compress(kManifestText));
    return Json{{"verify_zst_url", prefix + "verify_index.tsv.zst"},
                {"verify_sig", test::sign_hex(kIndexText)},
                {"verify_raw_size", kIndexText.size()},
                {"manifest_url", prefix + "manifest.json"},
                {"manifest_zst_url", prefix + "manifest.json.zst"},
                {"manifest_sig", test::sign_hex(kManifestText)},
                {"manifest_raw_size", kManifestText.size()}};
  }

  std::vector<std::string> mirrors() const { return {server_.base_url()}; }

  struct ListResult {
    bool ok = false;
    std::vector<FileEntry> entries;
    std::uint64_t total = 0;
    Json manifest;
    bool manifest_loaded = false;
    std::string error;
  };
  ListResult load(const Json& release, std::vector<std::string> mirror_list = {}) {
    if (mirror_list.empty()) mirror_list = mirrors();
    ListResult r;
    r.manifest_loaded = true;  // must be reset by the call
    r.ok = load_file_list(session_, mirror_list, release, "/client", r.entries, r.total,
                          r.manifest, r.manifest_loaded, r.error);
    return r;
  }

  int requests(const std::string& prefix) const { return server_.request_count("/" + prefix); }

  test::TempDir root_;
  testing::ScopedServiceSettings settings_;
  test::NginxServer server_;
  TransferSession* session_ = nullptr;
};

TEST_F(PatchServiceTest, IndexIsUsedWhenOfferedAndTheManifestIsNotFetched) {
  const Json release = publish_all("p/");
  const ListResult r = load(release);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_FALSE(r.manifest_loaded);
  EXPECT_TRUE(r.manifest.is_null());
  expect_entries(r.entries, kIndexEntries, "/client");
  EXPECT_EQ(r.total, 60u);
  EXPECT_EQ(requests("p/verify_index.tsv.zst"), 1);
  EXPECT_EQ(requests("p/manifest"), 0);
}

TEST_F(PatchServiceTest, AbsoluteIndexAddressIsFetchedUnchanged) {
  Json release = publish_all("p/");
  release["verify_zst_url"] = server_.base_url() + "/p/verify_index.tsv.zst";
  // The mirror names a folder that holds nothing: success proves the absolute address was used.
  const ListResult r = load(release, {server_.base_url() + "/nowhere"});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_FALSE(r.manifest_loaded);
  EXPECT_EQ(requests("nowhere"), 0);
}

TEST_F(PatchServiceTest, UnusableIndexFallsBackToTheManifest) {
  struct Case {
    const char* name;
    std::function<void(Json& release, const std::string& prefix)> spoil;
    bool index_requested;
  };
  const std::string index_zst = zstd_compress(kIndexText);
  const Case cases[] = {
      {"raw size one byte too large",
       [](Json& r, const std::string&) { r["verify_raw_size"] = kIndexText.size() + 1; }, true},
      {"raw size one byte too small",
       [](Json& r, const std::string&) { r["verify_raw_size"] = kIndexText.size() - 1; }, true},
      {"raw size above 64 MiB",
       [](Json& r, const std::string&) { r["verify_raw_size"] = 67108865; }, false},
      {"raw size 0", [](Json& r, const std::string&) { r["verify_raw_size"] = 0; }, false},
      {"raw size absent", [](Json& r, const std::string&) { r.erase("verify_raw_size"); }, false},
      {"no signature", [](Json& r, const std::string&) { r["verify_sig"] = ""; }, false},
      {"no address", [](Json& r, const std::string&) { r["verify_zst_url"] = ""; }, false},
      {"index missing on the service",
       [this](Json&, const std::string& p) { std::remove((root_ / p + "verify_index.tsv.zst").c_str()); },
       true},
      {"index not zstd",
       [this](Json&, const std::string& p) { put(p + "verify_index.tsv.zst", kIndexText); }, true},
      {"index empty", [this](Json&, const std::string& p) { put(p + "verify_index.tsv.zst", ""); },
       true},
      {"index cut short",
       [this, &index_zst](Json&, const std::string& p) {
         put(p + "verify_index.tsv.zst", index_zst.substr(0, index_zst.size() / 2));
       },
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prefix = "c" + std::to_string(n++) + "/";
    Json release = publish_all(prefix);
    c.spoil(release, prefix);
    const ListResult r = load(release);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.manifest_loaded);
    expect_entries(r.entries, kManifestEntries, "/client");
    EXPECT_EQ(r.total, 60u);
    EXPECT_EQ(r.manifest, Json::parse(kManifestText));
    EXPECT_EQ(requests(prefix + "verify_index.tsv.zst") > 0, c.index_requested);
  }
}

TEST_F(PatchServiceTest, BadIndexSignatureIsFinal) {
  const std::string cases[] = {
      test::sign_hex(kIndexText + "x"),  // signed for other bytes
      test::sign_hex(zstd_compress(kIndexText)),  // signed over the compressed bytes
      std::string(128, 'z'),
      test::sign_hex(kIndexText).substr(0, 127),
  };
  int n = 0;
  for (const std::string& signature : cases) {
    SCOPED_TRACE(signature);
    const std::string prefix = "c" + std::to_string(n++) + "/";
    Json release = publish_all(prefix);
    release["verify_sig"] = signature;
    const ListResult r = load(release);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "SECURITY ERROR: Invalid Ed25519 signature on verify_index.tsv.zst");
    EXPECT_TRUE(r.entries.empty());
    EXPECT_FALSE(r.manifest_loaded);
    EXPECT_EQ(requests(prefix + "manifest"), 0);  // no fallback after a bad signature
  }
}

TEST_F(PatchServiceTest, UnsafePathInTheIndexFailsTheList) {
  const std::string index = "ok.txt\t1\td\tv\t0\n..\\evil.dll\t1\td\tv\t0\n";
  Json release = publish_all("p/");
  put("p/verify_index.tsv.zst", zstd_compress(index));
  release["verify_sig"] = test::sign_hex(index);
  release["verify_raw_size"] = index.size();
  const ListResult r = load(release);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Unsafe manifest path rejected: ..\\evil.dll");
  EXPECT_EQ(requests("p/manifest"), 0);
}

// A zstd skippable frame: decoders pass over it, so it pads a valid stream to any length.
std::string skippable_frame(std::uint32_t length) {
  std::string frame = "\x50\x2A\x4D\x18"s;
  for (int i = 0; i < 4; ++i) frame += static_cast<char>((length >> (8 * i)) & 0xFF);
  return frame + std::string(length, 'p');
}

TEST_F(PatchServiceTest, CompressedIndexIsBoundedByItsAnnouncedSize) {
  const std::string compressed = zstd_compress(kIndexText);
  const std::uint64_t bound = ZSTD_compressBound(kIndexText.size());
  ASSERT_GT(bound, compressed.size() + 8);
  const std::uint32_t room = static_cast<std::uint32_t>(bound - compressed.size() - 8);

  Json release = publish_all("fits/");
  put("fits/verify_index.tsv.zst", compressed + skippable_frame(room));
  const ListResult fits = load(release);
  ASSERT_TRUE(fits.ok) << fits.error;
  EXPECT_FALSE(fits.manifest_loaded);  // padding within the bound does not matter

  release = publish_all("over/");
  put("over/verify_index.tsv.zst", compressed + skippable_frame(room + 1));
  const ListResult over = load(release);
  ASSERT_TRUE(over.ok) << over.error;
  EXPECT_TRUE(over.manifest_loaded);
}

TEST(PatchServiceHostile, EndlessCompressedDocumentsFallBackToThePlainManifest) {
  testing::ScopedServiceSettings settings(test::test_service_settings());
  test::FaultHttpServer server;
  test::FaultResponse endless = test::ok_body(zstd_compress(kIndexText));
  endless.send_content_length = false;
  endless.endless = true;
  server.set_route("/verify_index.tsv.zst", endless);
  server.set_route("/manifest.json.zst", endless);
  server.set_route("/manifest.json", test::ok_body(kManifestText));
  const Json release{{"verify_zst_url", "verify_index.tsv.zst"},
                     {"verify_sig", test::sign_hex(kIndexText)},
                     {"verify_raw_size", kIndexText.size()},
                     {"manifest_zst_url", "manifest.json.zst"},
                     {"manifest_sig", test::sign_hex(kManifestText)},
                     {"manifest_raw_size", kManifestText.size()}};

  TransferSession* session = open_transfer_session();
  std::vector<FileEntry> entries;
  std::uint64_t total = 0;
  Json manifest;
  bool manifest_loaded = false;
  std::string error;
  const bool ok = load_file_list(session, {server.base_url()}, release, "/client", entries, total,
                                 manifest, manifest_loaded, error);
  close_transfer_session(session);
  ASSERT_TRUE(ok) << error;
  EXPECT_TRUE(manifest_loaded);
  expect_entries(entries, kManifestEntries, "/client");
}

// ---- Manifest forms ------------------------------------------------------------------------------

struct ManifestOutcome {
  bool ok = false;
  Json manifest;
  std::string error;
};

class ManifestTest : public PatchServiceTest {
 protected:
  ManifestOutcome fetch(const Json& release) {
    ManifestOutcome out;
    out.ok = fetch_manifest(session_, mirrors(), release, out.manifest, out.error);
    return out;
  }
  // Index not offered, the compressed manifest under "z/" and the plain one under "plain/".
  Json release_with(const std::string& manifest_text) {
    put("z/manifest.json.zst", zstd_compress(manifest_text));
    put("plain/manifest.json", manifest_text);
    return Json{{"manifest_url", "plain/manifest.json"},
                {"manifest_zst_url", "z/manifest.json.zst"},
                {"manifest_sig", test::sign_hex(manifest_text)},
                {"manifest_raw_size", manifest_text.size()}};
  }
};

TEST_F(ManifestTest, CompressedFormIsPreferred) {
  const ManifestOutcome r = fetch(release_with(kManifestText));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.manifest, Json::parse(kManifestText));
  EXPECT_EQ(requests("z/"), 1);
  EXPECT_EQ(requests("plain/"), 0);
}

TEST_F(ManifestTest, CompressedFormWithoutItsSignatureFailsDespiteADetachedOne) {
  Json release = release_with(kManifestText);
  release["manifest_sig"] = "";
  put("plain/manifest.json.sig", test::sign_hex(kManifestText));
  const ManifestOutcome r = fetch(release);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "SECURITY ERROR: Invalid Ed25519 signature on manifest.json.zst");
  EXPECT_TRUE(r.manifest.is_null());
  EXPECT_EQ(requests("plain/"), 0);
}

TEST_F(ManifestTest, CompressedFormWithAWrongSignatureIsFinal) {
  Json release = release_with(kManifestText);
  release["manifest_sig"] = test::sign_hex(zstd_compress(kManifestText));
  const ManifestOutcome r = fetch(release);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "SECURITY ERROR: Invalid Ed25519 signature on manifest.json.zst");
  EXPECT_EQ(requests("plain/"), 0);
}

TEST_F(ManifestTest, UnusableCompressedFormFallsBackToThePlainOne) {
  struct Case {
    const char* name;
    std::function<void(Json& release)> spoil;
    bool compressed_requested;
  };
  const Case cases[] = {
      {"not decompressible", [this](Json&) { put("z/manifest.json.zst", kManifestText); }, true},
      {"empty body", [this](Json&) { put("z/manifest.json.zst", ""); }, true},
      {"missing on the service",
       [this](Json&) { std::remove((root_ / "z/manifest.json.zst").c_str()); }, true},
      {"raw size one byte off",
       [](Json& r) { r["manifest_raw_size"] = kManifestText.size() + 1; }, true},
      {"raw size above 256 MiB", [](Json& r) { r["manifest_raw_size"] = 268435457; }, false},
      {"raw size absent", [](Json& r) { r.erase("manifest_raw_size"); }, false},
      {"not offered", [](Json& r) { r.erase("manifest_zst_url"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json release = release_with(kManifestText);
    c.spoil(release);
    const int z_before = requests("z/");
    const int plain_before = requests("plain/");
    const ManifestOutcome r = fetch(release);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.manifest, Json::parse(kManifestText));
    EXPECT_EQ(requests("z/") > z_before, c.compressed_requested);
    EXPECT_EQ(requests("plain/"), plain_before + 1);
  }
}

TEST_F(ManifestTest, MalformedCompressedFormFallsBackToThePlainOne) {
  // One signature covers both forms, so the plain one is the same malformed text; the message
  // naming the plain address shows that it was tried.
  int tried = 0;
  const std::string deep =
      R"({"files":[],"x":)" + std::string(65, '[') + std::string(65, ']') + "}";
  for (const std::string& text :
       {std::string(R"({"files":[)"), std::string(R"({"files":[],"x":1e400})"), deep}) {
    SCOPED_TRACE(text);
    const ManifestOutcome r = fetch(release_with(text));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.rfind("Malformed JSON in plain/manifest.json: ", 0), 0u) << r.error;
    EXPECT_EQ(requests("plain/manifest.json"), ++tried);
  }
}

TEST_F(ManifestTest, PlainFormUsesTheDetachedSignatureWhenTheReleaseHasNone) {
  put("manifest.json", kManifestText);
  put("manifest.json.sig", test::sign_hex(kManifestText) + "\n");
  const ManifestOutcome r = fetch(Json::object());  // every member defaulted
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.manifest, Json::parse(kManifestText));
}

TEST_F(ManifestTest, PlainFormFailuresCarryItsAddress) {
  const ManifestOutcome r = fetch(Json{{"manifest_url", "gone/manifest.json"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Failed fetching gone/manifest.json: HTTP 404");
}

// ---- Manifest content ----------------------------------------------------------------------------

class ManifestListTest : public ManifestTest {
 protected:
  // The list from a manifest served in plain form only.
  ListResult load_manifest(const std::string& text) {
    const std::string prefix = "m" + std::to_string(serial_++) + "/";
    put(prefix + "manifest.json", text);
    return load(Json{{"manifest_url", prefix + "manifest.json"},
                     {"manifest_sig", test::sign_hex(text)}});
  }
  int serial_ = 0;
};

TEST_F(ManifestListTest, EntriesFollowTheManifest) {
  const ListResult r = load_manifest(kManifestText);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.manifest_loaded);
  expect_entries(r.entries, kManifestEntries, "/client");
  EXPECT_EQ(r.total, 60u);
  EXPECT_EQ(r.manifest, Json::parse(kManifestText));
}

TEST_F(ManifestListTest, CriticalMapsAreCaseInsensitiveAndSkipNonStrings) {
  // One spelling per manifest: two spellings of one file in one list are refused.
  for (const std::string spelling : {"maps/castle.map", "MAPS/CASTLE.MAP"}) {
    SCOPED_TRACE(spelling);
    const ListResult r = load_manifest(
        R"({"critical_maps":["Maps/Castle.map",1,["maps/a.map"]],"files":[)"
        R"({"path":")" + spelling + R"("},{"path":"maps/a.map"}]})");
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_TRUE(r.entries[0].critical);
    EXPECT_FALSE(r.entries[1].critical);
  }
}

// "player_file": true marks the player's files; the game's settings file at the top of the folder
// is one in any letter case whatever the manifest says.
TEST_F(ManifestListTest, PlayerFileMembersAndTheSettingsFileNameMarkThePlayersFiles) {
  const ListResult r = load_manifest(
      R"({"files":[{"path":"config/keys.cfg","player_file":true},)"
      R"({"path":"maps/a.map","player_file":false},{"path":"maps/b.map"},)"
      R"({"path":"Setting.INI"},{"path":"data/setting.ini"}]})");
  ASSERT_TRUE(r.ok) << r.error;
  const std::pair<const char*, bool> expected[] = {{"config/keys.cfg", true},
                                                   {"maps/a.map", false},
                                                   {"maps/b.map", false},
                                                   {"Setting.INI", true},
                                                   {"data/setting.ini", false}};
  ASSERT_EQ(r.entries.size(), std::size(expected));
  for (std::size_t i = 0; i < r.entries.size(); ++i) {
    EXPECT_EQ(r.entries[i].path, expected[i].first);
    EXPECT_EQ(r.entries[i].player_file, expected[i].second) << expected[i].first;
  }
  for (const std::string spelling : {"setting.ini", "SETTING.INI"}) {
    const ListResult said_not = load_manifest(R"({"files":[{"path":")" + spelling +
                                              R"(","player_file":false}]})");
    ASSERT_TRUE(said_not.ok) << said_not.error;
    EXPECT_TRUE(said_not.entries.at(0).player_file) << spelling;
  }
}

// A member no launcher could read as the realm meant it: the list is refused, naming the file.
TEST_F(ManifestListTest, APlayerFileMemberThatIsNotTrueOrFalseIsRefused) {
  for (const std::string value : {R"("true")", "1", "0", "null", "[]", "{}", R"("")"}) {
    SCOPED_TRACE(value);
    const ListResult r = load_manifest(R"({"files":[{"path":"maps/a.map"},)"
                                       R"({"path":"config/keys.cfg","player_file":)" +
                                       value + "}]}");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Manifest member player_file is not true or false: config/keys.cfg");
  }
}

TEST_F(ManifestListTest, CriticalMapsOfAnotherTypeAreIgnored) {
  const ListResult r =
      load_manifest(R"({"critical_maps":"maps/a.map","files":[{"path":"maps/a.map"}]})");
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_FALSE(r.entries[0].critical);
}

TEST_F(ManifestListTest, ManifestWithoutAFilesArrayIsInvalid) {
  for (const std::string text : {R"({})", R"({"files":{}})", R"({"files":"a"})", R"([])",
                                 R"({"Files":[]})", R"(null)"}) {
    SCOPED_TRACE(text);
    const ListResult r = load_manifest(text);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Invalid manifest schema");
    EXPECT_FALSE(r.manifest_loaded);
  }
}

TEST_F(ManifestListTest, EmptyFilesArrayIsAnEmptyList) {
  const ListResult r = load_manifest(R"({"files":[]})");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.entries.empty());
  EXPECT_EQ(r.total, 0u);
}

TEST_F(ManifestListTest, UnsafePathInTheManifestFailsTheList) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"files":[{"path":"ok"},{"path":"a/../../b"}]})", "a/../../b"},
      {R"({"files":[{"size":1}]})", ""},
      {R"({"files":[{"path":"D:\\x"}]})", "D:\\x"},
  };
  for (const auto& [text, path] : cases) {
    SCOPED_TRACE(text);
    const ListResult r = load_manifest(text);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Unsafe manifest path rejected: " + path);
  }
}

TEST_F(ManifestListTest, PathNamingAnEarlierEntrysFileFailsTheList) {
  for (const auto& [first, second] : kDuplicatePaths) {
    const Json manifest{{"files", Json::array({{{"path", first}, {"sha256", "a"}},
                                               {{"path", "other"}},
                                               {{"path", second}, {"sha256", "b"}}})}};
    SCOPED_TRACE(manifest.dump());
    const ListResult r = load_manifest(manifest.dump());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Duplicate manifest path rejected: " + second);
  }
  Json files = Json::array();
  for (const std::string& path : kDistinctPaths) files.push_back({{"path", path}, {"size", 1}});
  const ListResult distinct = load_manifest(Json{{"files", files}}.dump());
  ASSERT_TRUE(distinct.ok) << distinct.error;
  EXPECT_EQ(distinct.entries.size(), kDistinctPaths.size());
}

TEST_F(ManifestListTest, ListsNoClientFolderCanHoldFailTheList) {
  const auto manifest_of = [](const std::vector<std::string>& paths) {
    Json files = Json::array();
    for (const std::string& path : paths) files.push_back({{"path", path}, {"size", 1}});
    return Json{{"files", files}}.dump();
  };
  for (const ImpossibleList& list : kImpossibleLists) {
    const std::string text = manifest_of(list.paths);
    SCOPED_TRACE(text);
    const ListResult r = load_manifest(text);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, list.error);
  }
  const ListResult possible = load_manifest(manifest_of(kPossibleList));
  ASSERT_TRUE(possible.ok) << possible.error;
  EXPECT_EQ(possible.entries.size(), kPossibleList.size());
}

TEST_F(ManifestListTest, WrongTypedMembersThrowTheLibraryTypeError) {
  struct Case {
    std::string text;
    std::string what;  // part of the library's message
  };
  const Case cases[] = {
      {R"({"files":[{"path":5}]})", "type must be string, but is number"},
      {R"({"files":[{"path":"a","size":"12"}]})", "type must be number, but is string"},
      {R"({"files":[{"path":"a","sha256":[]}]})", "type must be string, but is array"},
      {R"({"files":[{"path":"a","v":1.5}]})", "type must be string, but is number"},
      {R"({"files":[3]})", "cannot use value() with number"},
      {R"({"files":[["a"]]})", "cannot use value() with array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string prefix = "t" + std::to_string(serial_++) + "/";
    put(prefix + "manifest.json", c.text);
    const Json release{{"manifest_url", prefix + "manifest.json"},
                       {"manifest_sig", test::sign_hex(c.text)}};
    try {
      load(release);
      ADD_FAILURE() << "no exception";
    } catch (const Json::type_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.what), std::string::npos) << e.what();
    }
  }
}

TEST_F(ManifestListTest, WrongTypedReleaseMembersThrow) {
  const Json releases[] = {
      Json{{"verify_raw_size", "5"}},
      Json{{"verify_zst_url", 1}},
      Json{{"manifest_url", nullptr}},
      Json{{"manifest_sig", false}},
      Json{{"manifest_raw_size", Json::array()}},
      Json::array(),
  };
  for (const Json& release : releases) {
    SCOPED_TRACE(release.dump());
    EXPECT_THROW(load(release), Json::type_error);
  }
}

// ---- A tree made by the publishing tool ---------------------------------------------------------

TEST(PublishedTree, IndexAndManifestDescribeTheSameFiles) {
  testing::ScopedServiceSettings settings(test::test_service_settings());
  test::TempDir client("quor-client"), service("quor-service");
  const std::vector<test::FixtureFile> files = {
      {"engine.exe", 3000, 1},     {"data/ui/frame.dds", 100, 2}, {"maps/Castle.map", 70000, 3},
      {"maps/field.map", 5000, 4}, {"readme.txt", 0, 5},           {"Setting.ini", 40, 6},
      {"config/keys.cfg", 30, 7},
  };
  test::make_client(client.path(), files);
  // The publisher names the player's files as the launcher does: letter case folded.
  test::publish_client(client.path(), service.path(), "2.1.9",
                       {"--chunk-size", "16384", "--critical", "maps/Castle.map", "--player-file",
                        "CONFIG/Keys.cfg"});
  test::NginxServer server(service.path());
  TransferSession* session = open_transfer_session();
  const std::vector<std::string> mirrors = {server.base_url()};

  Json release;
  std::string error;
  ASSERT_TRUE(fetch_signed_json(session, mirrors, "release.json", "", release, error)) << error;

  std::vector<FileEntry> from_index;
  std::uint64_t index_total = 0;
  Json manifest;
  bool manifest_loaded = true;
  ASSERT_TRUE(load_file_list(session, mirrors, release, "/c", from_index, index_total, manifest,
                             manifest_loaded, error))
      << error;
  EXPECT_FALSE(manifest_loaded);
  const std::string plain = "/" + release.at("manifest_url").get<std::string>();
  const std::string compressed = "/" + release.at("manifest_zst_url").get<std::string>();
  EXPECT_EQ(server.request_count(plain), 0);

  ASSERT_TRUE(fetch_manifest(session, mirrors, release, manifest, error)) << error;
  EXPECT_EQ(server.request_count(compressed), 1);
  // The compressed form sufficed: the plain one was never asked for.
  EXPECT_EQ(server.request_count(plain) - server.request_count(compressed), 0);
  close_transfer_session(session);

  // The same list through the manifest form, served without the index.
  ASSERT_TRUE(manifest.contains("files"));
  std::vector<FileEntry> from_manifest;
  std::uint64_t manifest_total = 0;
  {
    test::NginxServer again(service.path());
    TransferSession* s = open_transfer_session();
    Json no_index = release;
    no_index.erase("verify_zst_url");
    Json loaded;
    ASSERT_TRUE(load_file_list(s, {again.base_url()}, no_index, "/c", from_manifest,
                               manifest_total, loaded, manifest_loaded, error))
        << error;
    close_transfer_session(s);
    EXPECT_TRUE(manifest_loaded);
  }

  std::uint64_t expected_total = 0;
  for (const test::FixtureFile& f : files) expected_total += f.size;
  EXPECT_EQ(index_total, expected_total);
  EXPECT_EQ(manifest_total, expected_total);
  ASSERT_EQ(from_index.size(), files.size());
  ASSERT_EQ(from_manifest.size(), files.size());
  for (std::size_t i = 0; i < from_index.size(); ++i) {
    const FileEntry& a = from_index[i];
    const FileEntry& b = from_manifest[i];
    SCOPED_TRACE(a.path);
    EXPECT_EQ(a.path, b.path);
    EXPECT_EQ(a.full_path, "/c/" + a.path);
    EXPECT_EQ(a.size, b.size);
    EXPECT_EQ(a.sha256, b.sha256);
    EXPECT_EQ(a.v, b.v);
    EXPECT_EQ(a.critical, b.critical);
    const std::string content = test::read_file(client / a.path);
    EXPECT_EQ(a.size, content.size());
    EXPECT_EQ(a.sha256, sha256_hex(content.data(), content.size()));
    const bool expect_critical =
        a.path == "engine.exe" || a.path == "data/ui/frame.dds" || a.path == "maps/Castle.map";
    EXPECT_EQ(a.critical, expect_critical);
    EXPECT_EQ(a.player_file, b.player_file);
    EXPECT_EQ(a.player_file, a.path == "Setting.ini" || a.path == "config/keys.cfg");
  }
}

}  // namespace
}  // namespace quor::patch
