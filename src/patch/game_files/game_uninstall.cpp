// The game removed from its folder: the launcher's files by its record and, when the player asks
// for it, the player's files too. A link is never followed nor removed; the record goes last, so
// an uninstall stopped half-way (the machine switched off) can be done again.
#include <memory>
#include <set>

#include "patch/client_lock.h"
#include "patch/client_running.h"
#include "patch/game_files/game_contents.h"
#include "patch/install_state.h"
#include "patch/run_state.h"
#include "quor/patch/game_files.h"

namespace quor::patch {
namespace {

bool remove_file(HeldSubfolders& folders, const GameFile& file) {
  const platform::HeldFolder* folder = folders.open(file.folder);
  platform::HeldFile held;
  return folder != nullptr && held.open_plain(*folder, file.name) && held.remove();
}

// The folders a removed file was in, with theirs: the player's own folders stay, empty or not,
// unless the player's files go too.
void add_folders_of(const std::string& folder, std::set<std::string>& folders) {
  for (std::string level = folder; !level.empty() && folders.insert(level).second;) {
    const std::size_t slash = level.rfind('/');
    level.resize(slash == std::string::npos ? 0 : slash);
  }
}

void remove_all(const platform::HeldFolder& held, const GameContents& contents,
                bool with_player_files, GameUninstallResult& result) {
  HeldSubfolders folders(held);
  std::set<std::string> emptied;
  for (const GameFile& file : contents.files) {
    if (file.owner == GameFileOwner::player && !with_player_files) continue;
    if (remove_file(folders, file)) {
      ++result.files_removed;
      result.bytes_removed += file.size;
      add_folders_of(file.folder, emptied);
    } else {
      result.left_behind.push_back(file.path);
    }
  }
  folders.close();
  held.remove(kStagingFolderName);
  remove_empty_folders(held, with_player_files
                                 ? contents.folders
                                 : std::vector<std::string>(emptied.begin(), emptied.end()));
  held.sync();
}

}  // namespace

GameUninstallResult uninstall_game(const std::string& folder, bool with_player_files,
                                   const GameFilesScope& scope) {
  GameUninstallResult result;
  platform::HeldFolder held;
  if (!held.open(folder)) {
    result.error = "Cannot open the game folder " + folder + ".";
    return result;
  }
  {
    RunState run;
    run.params.client_dir = folder;
    auto lock = std::make_unique<ClientFolderLock>();
    if (!lock_client_folder(run, *lock)) {
      result.error = run.result.error;
      return result;
    }
    if (is_client_running(folder)) {
      result.error = "The game is running from " + folder + ": close it before uninstalling it.";
      return result;
    }
    GameContents contents;
    if (!list_game_contents(held, folder, scope, contents, result.error)) return result;
    remove_all(held, contents, with_player_files, result);
    result.left_behind.insert(result.left_behind.end(), contents.links.begin(),
                              contents.links.end());
  }
  held.close();
  result.folder_removed = remove_folder_if_empty(folder);
  result.ok = true;
  return result;
}

}  // namespace quor::patch
