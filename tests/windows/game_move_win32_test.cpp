// A move and an uninstall of the game in a folder where the host planted Unix links (Wine cannot
// make one from inside: QUOR_HOST_LINK_FIXTURE, see CMakeLists.txt): one in place of a file the
// launcher installed, one in place of a folder of the player's. Wine opens what such a link leads
// to; the Windows edition's held folders see it for a link, and nothing of what it leads to is
// read, copied, moved or removed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "patch/game_files/installed_game.h"
#include "platform/platform.h"
#include "quor/patch/game_files.h"
#include "support/data_folder.h"
#include "support/temp_dir.h"

namespace quor::patch {
namespace {

namespace fs = std::filesystem;
using test::read_file;

// The game's files, without those at the two links' paths, and the record naming readme.txt,
// where the host's file link is.
void install_beside_links(const std::string& folder) {
  std::vector<test::TestGameFile> game;
  for (const test::TestGameFile& file : test::game_files_of_the_test()) {
    if (file.path != "readme.txt") game.push_back(file);
  }
  test::install_test_game(folder, game, {{"setting.ini", "[Display]\n"}});
  std::vector<InstalledFile> record;
  for (const test::TestGameFile& file : test::game_files_of_the_test()) {
    record.push_back(
        {file.path, file.bytes.size(), sha256_hex(file.bytes.data(), file.bytes.size())});
  }
  write_installed_files(folder, "index:test", record, {});
}

// What the held folder sees at `name`: Wine shows a link to a file as that file to every other
// call.
platform::EntryKind held_kind(const std::string& folder, const std::string& name) {
  platform::HeldFolder held;
  platform::FolderEntry entry;
  if (!held.open(folder) || !held.entry(name, entry)) return platform::EntryKind::file;
  return entry.kind;
}

TEST(Win32GameMove, LinksInTheGameFolderAreNeitherFollowedMovedNorRemoved) {
  const char* fixture = std::getenv("QUOR_HOST_LINK_FIXTURE");
  ASSERT_NE(fixture, nullptr) << "the host's links are planted by Windows.HostLinkFixture";
  const std::string root = std::string(fixture) + "/moving";
  const std::string game = root + "/game";
  const std::string secret = root + "/outside/secret.txt";
  test::ScopedDataFolder data;
  ASSERT_EQ(held_kind(game, "readme.txt"), platform::EntryKind::other);
  ASSERT_TRUE(platform::is_symbolic_link(game + "/screenshots"));

  // The uninstall takes what the launcher installed and the player's settings, not the links.
  install_beside_links(game);
  GameUninstallResult removed = uninstall_game(game, true, {});
  ASSERT_TRUE(removed.ok) << removed.error;
  EXPECT_EQ(read_file(secret), "not the game's");
  EXPECT_TRUE(platform::path_exists(root + "/outside/shot.png"));
  EXPECT_FALSE(platform::path_exists(game + "/engine.exe"));
  EXPECT_FALSE(platform::path_exists(game + "/setting.ini"));
  EXPECT_EQ(held_kind(game, "readme.txt"), platform::EntryKind::other);
  EXPECT_TRUE(platform::is_symbolic_link(game + "/screenshots"));
  EXPECT_FALSE(removed.folder_removed);

  // The move takes them neither: they stay, and what they lead to is not copied.
  install_beside_links(game);
  test::TempDir target_root("quor-move-links");
  const std::string to = target_root / "OSMARIND";
  fs::create_directories(fs::u8path(to));
  GameMoveRequest request;
  request.from = game;
  request.to = to;
  request.commit = [] { return true; };
  const GameMoveResult moved = move_game(request);
  ASSERT_TRUE(moved.ok) << moved.error;
  EXPECT_EQ(moved.left_behind.size(), 2u);
  EXPECT_EQ(read_file(to + "/engine.exe"), std::string(70000, 'e'));
  EXPECT_FALSE(platform::path_exists(to + "/readme.txt"));
  EXPECT_FALSE(platform::path_exists(to + "/screenshots"));
  EXPECT_EQ(read_file(secret), "not the game's");
  EXPECT_TRUE(platform::path_exists(root + "/outside/shot.png"));
  EXPECT_EQ(held_kind(game, "readme.txt"), platform::EntryKind::other);
  EXPECT_TRUE(platform::is_symbolic_link(game + "/screenshots"));
}

}  // namespace
}  // namespace quor::patch
