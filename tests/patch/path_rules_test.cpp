#include "patch/path_rules.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/text.h"

namespace quor::patch {
namespace {

struct PathCase {
  std::string path;
  bool safe;
};

TEST(PathRules, SafeManifestPaths) {
  using namespace std::string_literals;
  const PathCase cases[] = {
      {"a/b.pk", true},
      {"a/", true},  // one trailing separator is tolerated
      {"a", true},
      {"data/ui/icons/a.dds", true},
      {"a\\b.pk", true},
      {"..a/b", true},  // only whole "." and ".." segments are special
      // Only Linux stores "..." as written; Windows drops trailing dots, which leaves "a/" itself.
      {"a/...", kNativePathSeparator == '/'},
      {std::string(240, 'x'), true},
      {"", false},
      {"/a", false},
      {"\\a", false},
      {"X:/a", false},
      {"a:b", false},
      {"a//b", false},
      {"a\\\\b", false},
      {"a/\\b", false},
      {"a//", false},
      {"a/./b", false},
      {"./a", false},
      {"../a", false},
      {"a/..", false},
      {"a/.", false},
      {"a\\..\\b", false},
      {".", false},
      {"..", false},
      {std::string(241, 'x'), false},
      {"a/"s + std::string(238, 'x'), true},
      {"a/"s + std::string(239, 'x'), false},
      {"a\0b"s, false},
      {"a/b\0"s, false},
      // Windows reads a device behind blanks before the dot ("nul .dat" opens NUL), and takes a
      // part in 8.3 short-name form for the short name of another file (Wine's "_QUO~Q4P" is
      // ".quor_staging"): ordinary names on Linux only.
      {"nul .dat", kNativePathSeparator == '/'},
      {"data/aux . txt", kNativePathSeparator == '/'},
      {"COM1 .x", kNativePathSeparator == '/'},
      {"con..txt", kNativePathSeparator == '/'},
      {"_QUO~Q4P/foo.bin", kNativePathSeparator == '/'},
      {"_quo~q4p\\foo.bin", kNativePathSeparator == '/'},
      {"PROGRA~1/x", kNativePathSeparator == '/'},
      {"data/ABC~12.TXT", kNativePathSeparator == '/'},
      {"x~1", kNativePathSeparator == '/'},
      {"a~b.txt", true},
      {"~1abc", true},
      {"abc~", true},
      {"nul_.dat", true},
      {"data/null .dat", true},
  };
  for (const PathCase& c : cases) {
    EXPECT_EQ(is_safe_manifest_path(c.path), c.safe) << "path: \"" << c.path << "\" ("
                                                     << c.path.size() << " bytes)";
  }
}

// Two paths and whether they name one file where letter case counts as Windows counts it and
// "\" separates: the key of the duplicate rule, on both editions.
struct SameFileCase {
  std::string a;
  std::string b;
  bool same;
};

TEST(PathRules, PathsNamingOneFileOnWindows) {
  using namespace std::string_literals;
  const SameFileCase cases[] = {
      // ASCII as before, every letter of it.
      {"maps/castle.map", "maps/castle.map", true},
      {"Maps/Castle.MAP", "maps\\castle.map", true},
      {"Z.pak", "z.pak", true},
      {"A.pak", "a.pak", true},
      {"[.pak", "{.pak", false},
      {"@.pak", "`.pak", false},
      {"a.b", "a.c", false},
      {"abc", "abcd", false},
      {"", "", true},
      // A path that goes on where the other ends is another file, beyond ASCII too.
      {"\xC3\xA9", "\xC3\xA9x", false},                             // é, éx
      {"\xC3\xA9x", "\xC3\x89", false},                             // éx, É
      {"donn\xC3\xA9" "es/a", "donn\xC3\xA9" "es/ab", false},        // données/a, données/ab
      {"donn\xC3\xA9" "es/ab", "DONN\xC3\x89" "ES/A", false},        // données/ab, DONNÉES/A
      {"donn\xC3\xA9" "es/ab", "DONN\xC3\x89" "ES/AB", true},
      // Letters beyond ASCII fold as Windows folds them, one to one.
      {"\xC3\x84.dat", "\xC3\xA4.dat", true},                       // Ä, ä
      {"data/\xC3\x96L/\xC3\xBC", "DATA/\xC3\xB6l/\xC3\x9C", true},  // ÖL/ü, öl/Ü
      {"\xCE\xA3.pk", "\xCF\x83.pk", true},                         // Σ, σ
      {"\xCE\xA3.pk", "\xCF\x82.pk", true},                         // Σ, final ς (NTFS folds it)
      {"\xD0\x9A\xD0\x90\xD0\xA0\xD0\xA2\xD0\x90.map",
       "\xD0\xBA\xD0\xB0\xD1\x80\xD1\x82\xD0\xB0.map", true},     // КАРТА, карта
      {"\xC5\xB8", "\xC3\xBF", true},                               // Ÿ, ÿ
      {"\xE2\xB1\xA5.dat", "\xC8\xBA.dat", true},                  // ⱥ (3 bytes), Ⱥ (2 bytes)
      {"\xC3\x84.dat", "A.dat", false},
      // Nothing folds into two letters, nor into ASCII.
      {"\xC3\x9F.dat", "SS.dat", false},                              // ß
      {"\xC3\x9F.dat", "ss.dat", false},
      {"\xC3\x9F.dat", "\xE1\xBA\x9E.dat", false},                  // ß, ẞ
      {"\xC4\xB1.dat", "I.dat", false},                               // dotless ı
      {"\xC5\xBF.dat", "S.dat", false},                               // long ſ
      {"\xE2\x84\xAA.dat", "k.dat", false},                           // Kelvin sign
      {"\xC2\xB5.dat", "\xCE\xBC.dat", false},                       // micro sign, μ
      // Windows folds UTF-16 code units: letters outside the BMP stay apart.
      {"\xF0\x90\x90\xA8", "\xF0\x90\x90\x80", false},             // Deseret 𐐨, 𐐀
      // Bytes that are not UTF-8 count as themselves, never as a character.
      {"bad\xFF.pk", "BAD\xFF.pk", true},
      {"bad\xFF.pk", "bad\xFE.pk", false},
      {"a\xC3.dat", "a\xC3\x83.dat", false},                          // lone byte C3, Ã
      {"\xC3\xA4\xC3", "\xC3\x84\xC3", true},                        // ä, Ä before a cut one
      {"x\xE2\x82", "X\xE2\x82", true},
      {"\xC0\xAF", "/", false},                                       // overlong "/"
      {"\xED\xA0\x80", "\xED\xA0\x80", true},                        // a surrogate
      {"\xED\xA0\x80", "\xED\xA0\x81", false},
  };
  const ManifestPathKeyEqual same_file;
  const ManifestPathKeyHash hash;
  for (const SameFileCase& c : cases) {
    SCOPED_TRACE("\"" + c.a + "\" and \"" + c.b + "\"");
    EXPECT_EQ(same_file(c.a, c.b), c.same);
    EXPECT_EQ(same_file(c.b, c.a), c.same);
    if (c.same) {
      EXPECT_EQ(hash(c.a), hash(c.b));
    }
  }
}

// Two paths and whether they name one file of a client folder on this edition's system: Linux
// tells letter case apart, Windows does not; "\\" separates on both, as a listed path is joined
// to the client folder.
TEST(PathRules, PathsNamingOneFileInThisEditionsClientFolder) {
  const bool windows = kNativePathSeparator == '\\';
  const SameFileCase cases[] = {
      {"data/readme.txt", "data/readme.txt", true},
      {"data\\readme.txt", "data/readme.txt", true},
      {"Data/Readme.txt", "data/readme.txt", windows},
      {"DATA\\README.TXT", "data/readme.txt", windows},
      {"\xC3\x84.dat", "\xC3\xA4.dat", windows},  // Ä, ä
      {"\xC3\x9F.dat", "SS.dat", false},          // ß
      {"data/readme.txt", "data/readme.tx", false},
      {"data/readme.txt", "data/readme.txt/", false},
      {"a/b", "a_b", false},
  };
  const ClientFileKeyEqual same_file;
  const ClientFileKeyHash hash;
  for (const SameFileCase& c : cases) {
    SCOPED_TRACE("\"" + c.a + "\" and \"" + c.b + "\"");
    EXPECT_EQ(same_file(c.a, c.b), c.same);
    EXPECT_EQ(same_file(c.b, c.a), c.same);
    if (c.same) {
      EXPECT_EQ(hash(c.a), hash(c.b));
    }
  }
}

TEST(PathRules, LauncherEntriesAreReservedInAnyLetterCase) {
  const char* const reserved[] = {
      ".quor_staging", ".quor_staging/", ".QUOR_Staging\\_chunks\\a", ".quor_version",
      ".Quor_Version.TMP", ".quor_lock", ".QUOR_LOCK", ".quor_lock/x", ".Quor_Lock\\x",
      ".quor_installed", ".Quor_Installed.tmp", ".quor_installed/x",
  };
  for (const char* path : reserved) EXPECT_TRUE(is_reserved_client_path(path)) << path;
  const char* const ordinary[] = {
      "data/.quor_lock", ".quor_lockx", ".quor_lock.tmp", "quor_lock", ".quor_staging2",
      "data/.quor_installed", ".quor_installed2",
  };
  for (const char* path : ordinary) EXPECT_FALSE(is_reserved_client_path(path)) << path;
}

struct CriticalCase {
  std::string path;
  std::set<std::string> critical_set;
  bool critical;
};

TEST(PathRules, CriticalFiles) {
  const std::set<std::string> none;
  const std::set<std::string> castle = {"maps/castle.map"};
  const CriticalCase cases[] = {
      {"engine.exe", none, true},
      {"ENGINE.EXE", none, true},
      {"Engine.Dll", none, true},
      {"data/config/config.pk", none, true},
      {"DATA/Hypertext/NUI/script.PK", none, true},
      {"data/ui/icons/a.dds", none, true},
      {"Data/UI/x", none, true},
      {"data/ui/", none, true},
      {"data\\ui\\x", none, false},  // built-in names use "/" only
      {"data\\config\\config.pk", none, false},
      {"engine.exe.bak", none, false},
      {"bin/engine.exe", none, false},
      {"data/uix/a", none, false},
      {"data/ui", none, false},
      {"maps/castle.map", none, false},
      {"maps/castle.map", castle, true},
      {"Maps/CASTLE.map", castle, true},
      {"maps/castle.map2", castle, false},
      // Only ASCII letters fold: a non-ASCII name must match the set byte for byte.
      {"\xC3\x89T\xC3\x89.map", {"\xC3\x89t\xC3\x89.map"}, true},
      {"\xC3\x89t\xC3\x89.map", {"\xC3\xA9t\xC3\xA9.map"}, false},
  };
  for (const CriticalCase& c : cases) {
    EXPECT_EQ(is_critical_file(c.path, c.critical_set), c.critical) << "path: " << c.path;
  }
}

}  // namespace
}  // namespace quor::patch
