// Moving the installed game to a real second disk (a small tmpfs) and through links planted in
// either folder, on Linux: copies checked and the originals removed, a disk too small refused
// before anything changes, a disk that fills half-way undone, and no link ever followed.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "patch/game_files/installed_game.h"
#include "support/background_process.h"
#include "quor/patch/game_files.h"
#include "support/data_folder.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace quor::patch {
namespace {

namespace fs = std::filesystem;
using test::folder_contents;
using test::install_test_game;
using test::read_file;
using test::write_file;
using Contents = std::map<std::string, std::string>;

class GameMoveDiskTest : public ::testing::Test {
 protected:
  GameMoveDiskTest() {
    install_test_game(old_folder);
    installed = folder_contents(old_folder);
  }
  GameMoveRequest request(const std::string& to) {
    GameMoveRequest request;
    request.from = old_folder;
    request.to = to;
    request.commit = [] { return true; };
    return request;
  }

  test::ScopedDataFolder data;
  test::TempDir root{"quor-move-disk"};
  const std::string old_folder = root / "Games/OSMARIND";
  Contents installed;
};

TEST_F(GameMoveDiskTest, ToAnotherDiskEveryFileIsCopiedCheckedAndTheOldOnesGo) {
  test::SmallDisk disk("8m");
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  const std::string to = disk.path() + "/OSMARIND";
  fs::create_directories(to);
  const GameMovePreview preview = preview_game_move(old_folder, to, {});
  EXPECT_FALSE(preview.same_file_system);
  EXPECT_GT(preview.space_needed, 377000u);
  EXPECT_TRUE(preview.fits);
  const GameMoveResult result = move_game(request(to));
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_TRUE(result.copied);
  EXPECT_EQ(folder_contents(to), installed);
  EXPECT_FALSE(fs::exists(old_folder));
}

TEST_F(GameMoveDiskTest, ADiskTooSmallIsRefusedBeforeAnythingChanges) {
  test::SmallDisk disk("8m");
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  const std::string to = disk.path() + "/OSMARIND";
  fs::create_directories(to);
  disk.fill_leaving(200 * 1024);
  const GameMovePreview preview = preview_game_move(old_folder, to, {});
  EXPECT_FALSE(preview.fits);
  EXPECT_TRUE(preview.free_space_known);
  EXPECT_LE(preview.free_space, 200u * 1024);
  const GameMoveResult result = move_game(request(to));
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error.rfind("Not enough disk space in " + to + ": 0.4", 0), 0u) << result.error;
  EXPECT_EQ(folder_contents(old_folder), installed);
  EXPECT_EQ(folder_contents(to), Contents{});
}

// Another program fills the disk after the check: the copy that no longer fits fails, and every
// copy made before it goes again.
TEST_F(GameMoveDiskTest, ADiskThatFillsHalfWayIsUndone) {
  test::SmallDisk disk("8m");
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  const std::string to = disk.path() + "/OSMARIND";
  fs::create_directories(to);
  GameMoveRequest move = request(to);
  move.on_progress = [&](const GameMoveProgress& progress) {
    if (progress.files_done == 1) disk.fill_leaving(0);
  };
  const GameMoveResult result = move_game(move);
  EXPECT_FALSE(result.ok);
  EXPECT_NE(result.error.find("No space left on device"), std::string::npos) << result.error;
  EXPECT_EQ(folder_contents(old_folder), installed);
  EXPECT_EQ(folder_contents(to), Contents{});
}

// The game started from the old folder while its files were being copied: the move is undone
// before the new folder is taken, and the old install stays whole.
TEST_F(GameMoveDiskTest, AGameStartedFromTheOldFolderMeanwhileUndoesTheMove) {
  const std::string to = root / "new";
  fs::create_directories(to);
  std::unique_ptr<test::BackgroundProcess> game;
  GameMoveRequest move = request(to);
  bool committed = false;
  move.commit = [&] { return committed = true; };
  move.on_progress = [&](const GameMoveProgress& progress) {
    if (progress.files_done != 3 || game) return;
    // Not one of the files the move listed: a program of the player's, named as the game is.
    fs::create_directories(old_folder + "/later");
    fs::copy_file("/bin/sleep", old_folder + "/later/engine.exe");
    game = std::make_unique<test::BackgroundProcess>(
        std::vector<std::string>{old_folder + "/later/engine.exe", "60"});
  };
  const GameMoveResult result = move_game(move);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error,
            "The game is running from " + old_folder + ": close it before moving the game.");
  EXPECT_FALSE(committed);
  game.reset();
  fs::remove_all(old_folder + "/later");
  EXPECT_EQ(folder_contents(old_folder), installed);
  EXPECT_EQ(folder_contents(to), Contents{});
}

// Links in the game folder -- one in place of a file of the game's, one in place of a folder of
// the player's, one in place of a folder of the game's -- are never followed: what they lead to
// is neither copied nor removed, and they stay where they were.
TEST_F(GameMoveDiskTest, LinksInTheOldFolderAreNeitherFollowedNorMoved) {
  const std::string outside = root / "outside";
  write_file(outside + "/secret.txt", "not the game's");
  write_file(outside + "/maps/castle.map", "not the game's either");
  fs::remove(old_folder + "/readme.txt");
  fs::create_symlink(outside + "/secret.txt", old_folder + "/readme.txt");
  fs::remove_all(old_folder + "/screenshots");
  fs::create_directory_symlink(outside, old_folder + "/screenshots");
  fs::remove_all(old_folder + "/maps");
  fs::create_directory_symlink(outside + "/maps", old_folder + "/maps");
  const Contents outside_before = folder_contents(outside);

  for (const bool another_disk : {false, true}) {
    SCOPED_TRACE(another_disk ? "to another disk" : "on one disk");
    test::SmallDisk disk("8m");
    if (another_disk && !disk.mounted()) GTEST_SKIP() << disk.why();
    const std::string to = another_disk ? disk.path() + "/OSMARIND" : root / "moved";
    fs::create_directories(to);
    const GameMoveResult result = move_game(request(to));
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(folder_contents(outside), outside_before);
    const Contents left = folder_contents(old_folder);
    EXPECT_EQ(left,
              (Contents{{"maps", "<link>"}, {"readme.txt", "<link>"}, {"screenshots", "<link>"}}));
    EXPECT_EQ(result.left_behind.size(), 3u);
    const Contents moved = folder_contents(to);
    EXPECT_EQ(moved.count("readme.txt"), 0u);
    EXPECT_EQ(moved.count("maps/castle.map"), 0u);
    EXPECT_EQ(moved.count("screenshots"), 0u);
    EXPECT_EQ(read_file(to + "/engine.exe"), installed.at("engine.exe"));
    // Back for the other case.
    GameMoveRequest back = request(old_folder);
    back.from = to;
    fs::remove_all(old_folder);
    fs::create_directories(old_folder);
    ASSERT_TRUE(move_game(back).ok);
    fs::create_symlink(outside + "/secret.txt", old_folder + "/readme.txt");
    fs::create_directory_symlink(outside, old_folder + "/screenshots");
    fs::create_directory_symlink(outside + "/maps", old_folder + "/maps");
  }
}

// A link planted in the new folder makes it not empty: refused, and nothing is written where
// it leads.
TEST_F(GameMoveDiskTest, ALinkInTheNewFolderRefusesTheMove) {
  const std::string outside = root / "outside";
  fs::create_directories(outside);
  const std::string to = root / "new";
  fs::create_directories(to);
  fs::create_directory_symlink(outside, to + "/data");
  const GameMoveResult result = move_game(request(to));
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, to + " is not empty: the game moves only into an empty folder.");
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(folder_contents(old_folder), installed);
}

// An uninstall follows no link either: a link's target stays, and so does the link.
TEST_F(GameMoveDiskTest, UninstallFollowsNoLink) {
  const std::string outside = root / "outside";
  write_file(outside + "/secret.txt", "not the game's");
  fs::remove(old_folder + "/readme.txt");
  fs::create_symlink(outside + "/secret.txt", old_folder + "/readme.txt");
  fs::create_directory_symlink(outside, old_folder + "/data/linked");
  const GameUninstallResult result = uninstall_game(old_folder, true, {});
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(read_file(outside + "/secret.txt"), "not the game's");
  EXPECT_EQ(folder_contents(old_folder),
            (Contents{{"data", "<folder>"}, {"data/linked", "<link>"}, {"readme.txt", "<link>"}}));
}

}  // namespace
}  // namespace quor::patch
