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
  };
  for (const PathCase& c : cases) {
    EXPECT_EQ(is_safe_manifest_path(c.path), c.safe) << "path: \"" << c.path << "\" ("
                                                     << c.path.size() << " bytes)";
  }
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
