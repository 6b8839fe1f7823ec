// The renderer switch: DXVK's d3d9.dll placed next to the game when on, any d3d9.dll removed when
// off.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <set>
#include <string>

#include "game/dxvk.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using quor::test::file_exists;
using quor::test::read_file;
using quor::test::TempDir;
using quor::test::write_file;

namespace quor::game {
namespace {

struct DxvkCase {
  const char* name;
  std::optional<std::string> source;  // client/dxvk/d3d9.dll
  std::optional<std::string> target;  // client/d3d9.dll
  bool enabled;
  std::optional<std::string> target_after;
};

const DxvkCase kCases[] = {
    {"CopiedWhenAbsent", "dxvk build 2.3", std::nullopt, true, "dxvk build 2.3"},
    {"SameSizeLeftAloneWhateverItsContent", "dxvk build 2.3", "native d3d9...", true,
     "native d3d9..."},
    {"OtherSizeOverwritten", "dxvk build 2.3", "old dxvk", true, "dxvk build 2.3"},
    {"SourceMissingLeavesTheTargetAlone", std::nullopt, "native d3d9", true, "native d3d9"},
    {"SourceMissingPlacesNothing", std::nullopt, std::nullopt, true, std::nullopt},
    {"RemovedWhenOffWhereverItCameFrom", "dxvk build 2.3", "someone else's d3d9", false,
     std::nullopt},
    {"OffWithNothingToRemove", "dxvk build 2.3", std::nullopt, false, std::nullopt},
};

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

void PrintTo(const DxvkCase& c, std::ostream* os) { *os << c.name; }

class ApplyDxvk : public ::testing::TestWithParam<DxvkCase> {};

TEST_P(ApplyDxvk, LeavesTheExpectedLibrary) {
  const DxvkCase& c = GetParam();
  TempDir client;
  write_file(client / "engine.exe", "MZ");
  fs::create_directories(client / "dxvk");
  if (c.source) write_file(client / "dxvk/d3d9.dll", *c.source);
  if (c.target) write_file(client / "d3d9.dll", *c.target);

  apply_dxvk(client.path(), c.enabled);

  if (c.target_after) {
    ASSERT_TRUE(file_exists(client / "d3d9.dll"));
    EXPECT_EQ(read_file(client / "d3d9.dll"), *c.target_after);
  } else {
    EXPECT_FALSE(fs::exists(client / "d3d9.dll"));
  }
  if (c.source) {
    EXPECT_EQ(read_file(client / "dxvk/d3d9.dll"), *c.source);
  }
  std::set<std::string> expected_names = {"engine.exe", "dxvk"};
  if (c.target_after) expected_names.insert("d3d9.dll");
  EXPECT_EQ(names_in(client.path()), expected_names) << "no temporary copy is left behind";
}

INSTANTIATE_TEST_SUITE_P(Cases, ApplyDxvk, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A game still running from the old library keeps a consistent file: the copy replaces the
// folder entry instead of writing into the file the game has open.
TEST(ApplyDxvkReplace, OpenOldLibraryKeepsItsBytes) {
  TempDir client;
  write_file(client / "dxvk/d3d9.dll", "new dxvk build, longer");
  write_file(client / "d3d9.dll", "old build");
  std::ifstream held(client / "d3d9.dll", std::ios::binary);

  apply_dxvk(client.path(), true);

  EXPECT_EQ(read_file(client / "d3d9.dll"), "new dxvk build, longer");
  std::string still_open((std::istreambuf_iterator<char>(held)), std::istreambuf_iterator<char>());
  EXPECT_EQ(still_open, "old build");
}

}  // namespace
}  // namespace quor::game
