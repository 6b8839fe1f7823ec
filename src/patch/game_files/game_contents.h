#pragma once
// What a game folder holds, for a move or an uninstall: the launcher's files by its record of
// installed files, the player's files with the game, and the launcher's marker and record. Seen
// through the folder held open, level by level: a link anywhere is listed and never entered.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "quor/patch/game_files.h"

namespace quor::patch {

enum class GameFileOwner {
  game,      // named in the record: the launcher installed it
  player,    // anything else that goes with the game
  launcher,  // the version marker and the record itself, which travel last
};

struct GameFile {
  std::string folder;  // its real folder below the game folder, "/"-separated; "" for the top
  std::string name;
  std::string path;  // folder and name, for messages
  std::uint64_t size = 0;
  std::string sha256;  // the record's digest for the launcher's files; empty otherwise
  GameFileOwner owner = GameFileOwner::player;
};

struct GameContents {
  // The launcher's files in the record's order, then the player's, then the marker and the record.
  std::vector<GameFile> files;
  // Every real folder that holds one of them or is one of the player's, each after its parent.
  std::vector<std::string> folders;
  // Links and anything else no move or removal touches (pipes, devices), as paths.
  std::vector<std::string> links;
};

// False, with `error` saying so, when the folder has no record of installed files the launcher
// can use (none, damaged, or not a plain file of the player's own): then nothing is known to be
// the game, and nothing is moved or removed.
bool list_game_contents(const platform::HeldFolder& folder, const std::string& folder_path,
                        const GameFilesScope& scope, GameContents& contents, std::string& error);

// The folder `path` ("/"-separated, "" for `top` itself) of `top`, opened once for the files of
// a folder that come one after the other.
class HeldSubfolders {
 public:
  explicit HeldSubfolders(const platform::HeldFolder& top) : top_(top) {}
  // Null when it is not there as a real folder; with `create`, missing levels are made. On
  // failure `error_code` (when given) receives the OS error number.
  const platform::HeldFolder* open(const std::string& path, bool create = false,
                                   std::uint32_t* error_code = nullptr);
  // Lets go of the folder held, so that it can be removed (Windows removes no folder held open).
  void close();

 private:
  const platform::HeldFolder& top_;
  platform::HeldFolder folder_;
  std::string path_;
  bool opened_ = false;
  bool found_ = false;
};

// What a copy of all of it takes on another disk: every file and folder in whole blocks.
std::uint64_t space_for_copy(const GameContents& contents);

// "a/b" and "c" as "a/b/c"; the top's name alone when the folder is "".
std::string joined_path(const std::string& folder, const std::string& name);

// Once a move or an uninstall has let go of its locks: the launcher's lock file goes, and the
// folder too when nothing else is left in it (a link in its place stays). True when it went.
bool remove_folder_if_empty(const std::string& folder);

// The folders of `folders` that go when nothing is left in them, the deepest first.
void remove_empty_folders(const platform::HeldFolder& top, std::vector<std::string> folders);

}  // namespace quor::patch
