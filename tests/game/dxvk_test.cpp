// The renderer switch: DXVK's d3d9.dll placed next to the game when on, any d3d9.dll removed when
// off.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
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

// Links that another user who may write the client folder could plant. None is read, copied or
// written through: the player's file they point at stays as it was, and never lands in the folder.
TEST(ApplyDxvkLinks, NoneIsFollowed) {
  struct Case {
    const char* name;
    std::function<void(const std::string& root, const std::string& client)> plant;
    bool enabled;
    std::optional<std::string> target_after;  // a regular client/d3d9.dll holding this
  };
  // As long as "dxvk build 2.3": a size check through the link would take it for the library.
  const std::string secret_text = "SECRET=hunter2";
  const Case cases[] = {
      {"library a link to a private file",
       [](const std::string& root, const std::string& client) {
         fs::create_directories(client + "/dxvk");
         fs::create_symlink(root + "/outside/secret", client + "/dxvk/d3d9.dll");
       },
       true, std::nullopt},
      {"dxvk folder a link to a folder outside",
       [](const std::string& root, const std::string& client) {
         write_file(root + "/outside/d3d9.dll", "a private build");
         fs::create_symlink(root + "/outside", client + "/dxvk");
       },
       true, std::nullopt},
      {"target a link to a private file of the library's size",
       [](const std::string& root, const std::string& client) {
         write_file(client + "/dxvk/d3d9.dll", "dxvk build 2.3");
         fs::create_symlink(root + "/outside/secret", client + "/d3d9.dll");
       },
       true, "dxvk build 2.3"},
      {"off with the target a link",
       [](const std::string& root, const std::string& client) {
         fs::create_symlink(root + "/outside/secret", client + "/d3d9.dll");
       },
       false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const std::string client = root / "client";
    write_file(client + "/engine.exe", "MZ");
    write_file(root / "outside/secret", secret_text);
    fs::permissions(root / "outside/secret", fs::perms(0600));
    c.plant(root.path(), client);

    apply_dxvk(client, c.enabled);

    if (c.target_after) {
      EXPECT_FALSE(fs::is_symlink(client + "/d3d9.dll"));
      EXPECT_EQ(read_file(client + "/d3d9.dll"), *c.target_after);
    } else {
      EXPECT_FALSE(file_exists(client + "/d3d9.dll"));
    }
    EXPECT_EQ(read_file(root / "outside/secret"), secret_text);
    EXPECT_EQ(fs::status(root / "outside/secret").permissions(), fs::perms(0600));
  }
}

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
