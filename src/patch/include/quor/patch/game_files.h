#pragma once
// The installed game as a whole: what a game folder holds, moving it to another folder and
// removing it. Only the files the launcher's record of installed files (.quor_installed) names
// are the launcher's; everything else in the folder is the player's (setting.ini, files a release
// marks as the player's, screenshots, logs, mods). A move takes both along, the player's files
// as the player would carry the folder; an uninstall removes the launcher's files and, when the
// player asks for it, the player's too. Every folder is held open and worked in relative to its
// handle: a link, wherever it is planted, is never followed, moved or removed.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quor::patch {

// Which of the player's files belong with the game.
struct GameFilesScope {
  // The game folder also holds what is no game's nor the player's, the launcher program itself
  // (the Windows edition's setup puts it beside its game): of the player's files only the game's
  // settings file (setting.ini) then goes with the game, and nothing else there is touched.
  bool settings_file_only = false;
};

// What a game folder holds, as a move or an uninstall would see it.
struct GameFilesSummary {
  bool ok = false;
  std::string error;             // why there is no game to move or remove here
  std::uint64_t game_files = 0;  // the launcher's, by its record, that are there
  std::uint64_t game_bytes = 0;
  std::uint64_t player_files = 0;  // the player's that go with the game
  std::uint64_t player_bytes = 0;
  std::vector<std::string> links;  // entries no move or removal follows or touches
};

GameFilesSummary summarize_game_files(const std::string& folder, const GameFilesScope& scope);

// What a move from one folder to another would take, before anything changes.
struct GameMovePreview {
  GameFilesSummary files;
  bool same_file_system = false;   // moved by renames; else copied, checked and removed
  std::uint64_t space_needed = 0;  // on the new folder's disk (0 for renames)
  bool free_space_known = false;
  std::uint64_t free_space = 0;
  bool fits = false;  // the free space is known to be enough, or cannot be told
};

GameMovePreview preview_game_move(const std::string& from, const std::string& to,
                                  const GameFilesScope& scope);

struct GameMoveProgress {
  std::uint64_t files_done = 0;
  std::uint64_t files_total = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::string current_file;  // the path being moved
};

struct GameMoveRequest {
  std::string from;  // the game folder: holds an installed game with its record
  std::string to;    // an empty folder (the launcher's lock file aside), made by the caller
  GameFilesScope scope;
  const std::atomic<bool>* cancel = nullptr;  // may be null; read between files
  // On the calling thread, after each file.
  std::function<void(const GameMoveProgress&)> on_progress;
  // Called once every file is in the new folder, checked, while each copied file is still in the
  // old folder and each renamed one can be put back: the caller makes the new folder the game
  // folder. False undoes the move.
  std::function<bool()> commit;
};

struct GameMoveResult {
  bool ok = false;  // the game is in the new folder and commit() took it
  // Why the move did not happen. Whatever failed, before commit() every file is back where it
  // was and the new folder holds nothing of the move.
  std::string error;
  bool copied = false;  // some files went to another file system: copied, checked, removed
  std::uint64_t files_moved = 0;
  std::uint64_t bytes_moved = 0;
  // What stays in the old folder: links (never followed) and files that could not be removed
  // after their copy had been taken (the game plays from the new folder either way).
  std::vector<std::string> left_behind;
  // The launcher's files whose copy holds other bytes than the record says it installed: damaged
  // in the old folder already, they are moved as they are, for the next run to repair.
  std::vector<std::string> damaged;
};

// Moves the game with the player's files, on the calling thread. Refused, with nothing changed,
// while the game runs from either folder, while another launcher's run holds either folder, when
// the new folder is not empty or lies inside the old one, and when the files do not fit on the
// new folder's disk. On one file system every file is renamed; to another each is copied under
// a temporary name, synced, read back and compared with the digest of the bytes read, then moved
// to its name; the originals go only after commit(). A launcher's file whose bytes are not the
// record's was damaged already: it is moved as it is and named in `damaged`. The marker and the
// record of installed files move last.
GameMoveResult move_game(const GameMoveRequest& request);

struct GameUninstallResult {
  bool ok = false;
  std::string error;  // why nothing was removed
  std::uint64_t files_removed = 0;
  std::uint64_t bytes_removed = 0;
  std::vector<std::string> left_behind;  // links, and what could not be removed
  bool folder_removed = false;           // nothing was left, so the folder itself went
};

// Removes the launcher's files by its record, the marker, the record, the staging folder, the
// folders left empty, and (`with_player_files`) the player's files too; then the folder itself
// when nothing is left. Refused while the game runs from the folder or another run holds it.
GameUninstallResult uninstall_game(const std::string& folder, bool with_player_files,
                                   const GameFilesScope& scope);

}  // namespace quor::patch
