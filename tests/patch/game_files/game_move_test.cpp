// Moving the installed game to another folder and removing it, on real folders of each edition:
// renames on one file system, checked copies where renames cannot go (played by the test hook
// here; a real second disk in game_move_disk_test.cpp), and every failure before the new folder
// is taken undone, so the old install stays whole and the new folder holds nothing of the move.
#include "quor/patch/game_files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "common/text.h"
#include "patch/game_files/installed_game.h"
#include "platform/platform.h"
#include "support/data_folder.h"
#include "support/temp_dir.h"

namespace quor::patch {
namespace {

namespace fs = std::filesystem;
using test::folder_contents;
using test::identity_at;
using test::install_test_game;
using test::write_file;

using Contents = std::map<std::string, std::string>;

// The hook fails the operation `failing` the `nth` time it meets a path inside `folder`.
struct HookFailure {
  platform::testing::IoOperation failing;
  std::string folder;
  int nth;
  int error;
};

void install_hook(const HookFailure& failure) {
  auto seen = std::make_shared<int>(0);
  platform::testing::set_io_hook(
      [failure, seen](platform::testing::IoOperation operation, const std::string& path) {
        if (operation != failure.failing || !starts_with(path, failure.folder)) return 0;
        return ++*seen >= failure.nth ? failure.error : 0;
      });
}

// A rename into `to` that brings a file from elsewhere fails as one to another file system does,
// so that every file is copied; the rename of a finished copy to its name (its temporary file is
// there) goes ahead. Writes into `to` fail with `write_error` from the `nth` on, when given.
void renames_cross_devices(const std::string& to, int nth_write = 0, int write_error = 0) {
  using Op = platform::testing::IoOperation;
  platform::testing::set_io_hook(
      [=, writes = std::make_shared<int>(0)](Op operation, const std::string& path) {
        if (!starts_with(path, to)) return 0;
        if (operation == Op::rename && !fs::exists(fs::u8path(path + ".quor-copy"))) return EXDEV;
        if (operation == Op::write && nth_write > 0 && ++*writes >= nth_write) return write_error;
        return 0;
      });
}

struct ScopedHook {
  ~ScopedHook() { platform::testing::set_io_hook({}); }
};

class GameMoveTest : public ::testing::Test {
 protected:
  GameMoveTest() {
    install_test_game(old_folder);
    fs::create_directories(fs::u8path(new_folder));
    installed = folder_contents(old_folder);
  }

  GameMoveRequest request() {
    GameMoveRequest request;
    request.from = old_folder;
    request.to = new_folder;
    request.commit = [this] {
      ++commits;
      // At this point the whole game is in the new folder.
      at_commit = folder_contents(new_folder);
      return commit_answer;
    };
    return request;
  }

  test::ScopedDataFolder data;
  test::TempDir root{"quor-move"};
  const std::string old_folder = root / "Games/OSMARIND";
  const std::string new_folder = root / "Second Disk/OSMARIND";
  Contents installed;
  Contents at_commit;
  int commits = 0;
  bool commit_answer = true;
  ScopedHook hook;
};

TEST_F(GameMoveTest, OnOneFileSystemEveryFileIsRenamedAndTheOldFolderGoes) {
  const platform::FileIdentity engine = identity_at(old_folder, "engine.exe");
  const GameMoveResult result = move_game(request());
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_FALSE(result.copied);
  EXPECT_EQ(commits, 1);
  EXPECT_EQ(at_commit, installed) << "the game and the player's files, whole, before commit";
  EXPECT_EQ(folder_contents(new_folder), installed);
  EXPECT_TRUE(identity_at(new_folder, "engine.exe") == engine) << "renamed, not copied";
  EXPECT_FALSE(fs::exists(fs::u8path(old_folder))) << "nothing was left in the old folder";
  EXPECT_EQ(result.files_moved, 10u) << "5 of the game, 3 of the player's, marker and record";
  EXPECT_TRUE(result.left_behind.empty());
}

TEST_F(GameMoveTest, WhereRenamesCannotGoEachFileIsCopiedCheckedAndThenRemoved) {
  renames_cross_devices(new_folder);
  std::vector<GameMoveProgress> steps;
  GameMoveRequest move = request();
  move.on_progress = [&](const GameMoveProgress& progress) { steps.push_back(progress); };
  const platform::FileIdentity engine = identity_at(old_folder, "engine.exe");
  bool old_whole_at_commit = false;
  move.commit = [&] {
    at_commit = folder_contents(new_folder);
    old_whole_at_commit = folder_contents(old_folder) == installed;
    return true;
  };
  const GameMoveResult result = move_game(move);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_TRUE(result.copied);
  EXPECT_TRUE(old_whole_at_commit) << "the originals go only once the copies are taken";
  EXPECT_EQ(at_commit, installed);
  EXPECT_EQ(folder_contents(new_folder), installed);
  EXPECT_FALSE(identity_at(new_folder, "engine.exe") == engine) << "a copy";
  EXPECT_FALSE(fs::exists(fs::u8path(old_folder)));
  ASSERT_EQ(steps.size(), 10u);
  EXPECT_EQ(steps.back().files_done, 10u);
  EXPECT_EQ(steps.back().bytes_done, steps.back().bytes_total);
  for (const auto& [path, bytes] : installed) {
    EXPECT_FALSE(fs::exists(fs::u8path(new_folder + "/" + path + ".quor-copy"))) << path;
  }
}

// A file of the game damaged in the old folder goes as it is, and the move names it for a repair.
TEST_F(GameMoveTest, ACopyOfADamagedFileIsNamed) {
  write_file(old_folder + "/data/sub/b.pak", "XX");
  installed = folder_contents(old_folder);
  renames_cross_devices(new_folder);
  const GameMoveResult result = move_game(request());
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.damaged, std::vector<std::string>{"data/sub/b.pak"});
  EXPECT_EQ(folder_contents(new_folder), installed);
}

// Whatever stops a move, the old install is as it was and the new folder holds nothing of it.
TEST_F(GameMoveTest, WhatStopsAMoveLeavesTheOldInstallAsItWasAndTheNewFolderEmpty) {
  using Op = platform::testing::IoOperation;
  struct Case {
    const char* name;
    std::function<void(GameMoveRequest&)> arrange;
    std::string error;  // the start of the message
  };
  std::atomic<bool> cancel{false};
  const std::vector<Case> cases = {
      {"the third rename fails",
       [&](GameMoveRequest&) {
         install_hook({Op::rename, new_folder, 3, EACCES});
       },
       "Cannot move "},
      {"the third copy cannot be written",
       [&](GameMoveRequest&) { renames_cross_devices(new_folder, 3, ENOSPC); }, "Cannot write "},
      {"the player cancels half-way",
       [&](GameMoveRequest& move) {
         cancel = false;
         move.cancel = &cancel;
         move.on_progress = [&](const GameMoveProgress& progress) {
           if (progress.files_done == 4) cancel = true;
         };
       },
       "Cancelled"},
      {"the new folder cannot be recorded", [&](GameMoveRequest&) { commit_answer = false; },
       "The new game folder could not be recorded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    commit_answer = true;
    GameMoveRequest move = request();
    c.arrange(move);
    const GameMoveResult result = move_game(move);
    platform::testing::set_io_hook({});
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error.rfind(c.error, 0), 0u) << result.error;
    EXPECT_EQ(folder_contents(old_folder), installed) << "the old install is whole";
    EXPECT_EQ(folder_contents(new_folder), Contents{}) << "no file or folder of the move is left";
  }
}

TEST_F(GameMoveTest, AMoveIsRefusedBeforeAnythingChangesWhereItCannotGo) {
  struct Case {
    const char* name;
    std::string to;
    std::function<void()> arrange;
    std::string error;
  };
  const std::string inside = old_folder + "/inside";
  const std::vector<Case> cases = {
      {"the new folder holds a file", new_folder,
       [&] { write_file(new_folder + "/notes.txt", "the player's"); },
       new_folder + " is not empty: the game moves only into an empty folder."},
      {"the new folder is inside the game's", inside,
       [&] { fs::create_directories(fs::u8path(inside)); },
       inside + " is inside the game's folder " + old_folder + ": choose a folder elsewhere."},
      {"the game is already there", old_folder, [] {},
       "The game is already in " + old_folder + "."},
      {"no record of what the launcher installed", new_folder,
       [&] { fs::remove(fs::u8path(old_folder + "/" + kInstalledFilesName)); },
       "The launcher has no record of the game files it installed in " + old_folder +
           ", so it cannot tell them from other files there."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const Contents before_old = folder_contents(old_folder);
    const Contents before_new = folder_contents(c.to);
    GameMoveRequest move = request();
    move.to = c.to;
    const GameMoveResult result = move_game(move);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(commits, 0);
    EXPECT_EQ(folder_contents(old_folder), before_old);
    EXPECT_EQ(folder_contents(c.to), before_new);
    fs::remove_all(fs::u8path(new_folder));
    fs::create_directories(fs::u8path(new_folder));
    fs::remove_all(fs::u8path(inside));
  }
}

// Where the folder also holds the launcher program, only setting.ini of the player's files
// goes with the game; nothing else there is touched.
TEST_F(GameMoveTest, BesideTheLauncherOnlyTheSettingsFileGoesWithTheGame) {
  write_file(old_folder + "/Quor_Launcher.exe", "the launcher");
  GameMoveRequest move = request();
  move.scope.settings_file_only = true;
  const GameMoveResult result = move_game(move);
  ASSERT_TRUE(result.ok) << result.error;
  Contents moved = installed;
  Contents stayed;
  for (const char* path :
       {"screenshots", "screenshots/shot 1.png", "data/mods", "data/mods/own.pak", "logs"}) {
    stayed[path] = moved[path];
    moved.erase(path);
  }
  stayed["Quor_Launcher.exe"] = "the launcher";
  stayed["data"] = "<folder>";
  EXPECT_EQ(folder_contents(new_folder), moved);
  EXPECT_EQ(folder_contents(old_folder), stayed);
}

TEST_F(GameMoveTest, UninstallRemovesTheLaunchersFilesAndThePlayersOnlyWhenAsked) {
  const GameFilesSummary summary = summarize_game_files(old_folder, {});
  ASSERT_TRUE(summary.ok) << summary.error;
  EXPECT_EQ(summary.game_files, 7u) << "5 files, the marker and the record";
  EXPECT_EQ(summary.player_files, 3u);

  GameUninstallResult result = uninstall_game(old_folder, false, {});
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.files_removed, 7u);
  EXPECT_EQ(folder_contents(old_folder),
            (Contents{{"data", "<folder>"},
                      {"data/mods", "<folder>"},
                      {"data/mods/own.pak", "the player's mod"},
                      {"logs", "<folder>"},
                      {"screenshots", "<folder>"},
                      {"screenshots/shot 1.png", std::string(2000, 's')},
                      {"setting.ini", "[Display]\nWidth=1024\n"}}));
  EXPECT_FALSE(result.folder_removed);

  // Without its record nothing more is known to be the game: a second uninstall removes nothing.
  result = uninstall_game(old_folder, true, {});
  EXPECT_FALSE(result.ok);
  EXPECT_NE(folder_contents(old_folder), Contents{});

  install_test_game(old_folder);
  result = uninstall_game(old_folder, true, {});
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.files_removed, 10u);
  EXPECT_TRUE(result.folder_removed);
  EXPECT_FALSE(fs::exists(fs::u8path(old_folder)));
}

}  // namespace
}  // namespace quor::patch
