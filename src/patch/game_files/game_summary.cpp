// What a move or an uninstall would take, told before anything changes.
#include "patch/disk_space.h"
#include "patch/game_files/game_contents.h"
#include "quor/patch/game_files.h"

namespace quor::patch {
namespace {

GameFilesSummary summary_of(const GameContents& contents) {
  GameFilesSummary summary;
  for (const GameFile& file : contents.files) {
    if (file.owner == GameFileOwner::player) {
      ++summary.player_files;
      summary.player_bytes += file.size;
    } else {
      ++summary.game_files;
      summary.game_bytes += file.size;
    }
  }
  summary.links = contents.links;
  summary.ok = true;
  return summary;
}

// The folder's contents into `contents`; the summary says why not when they cannot be had.
GameFilesSummary summarize(const platform::HeldFolder& held, const std::string& folder,
                           const GameFilesScope& scope, GameContents& contents) {
  GameFilesSummary summary;
  if (!held.is_open()) {
    summary.error = "Cannot open the game folder " + folder + ".";
  } else if (list_game_contents(held, folder, scope, contents, summary.error)) {
    summary = summary_of(contents);
  }
  return summary;
}

}  // namespace

std::uint64_t space_for_copy(const GameContents& contents) {
  std::uint64_t total = 0;
  for (const GameFile& file : contents.files) total += in_whole_blocks(file.size);
  return total + contents.folders.size() * kDiskBlock;
}

GameFilesSummary summarize_game_files(const std::string& folder, const GameFilesScope& scope) {
  platform::HeldFolder held;
  held.open(folder);
  GameContents contents;
  return summarize(held, folder, scope, contents);
}

GameMovePreview preview_game_move(const std::string& from, const std::string& to,
                                  const GameFilesScope& scope) {
  GameMovePreview preview;
  platform::HeldFolder old_folder, new_folder;
  old_folder.open(from);
  GameContents contents;
  preview.files = summarize(old_folder, from, scope, contents);
  platform::FileIdentity old_identity, new_identity;
  preview.same_file_system = new_folder.open(to) && old_folder.identify(old_identity) &&
                             new_folder.identify(new_identity) &&
                             old_identity.device == new_identity.device;
  if (!preview.same_file_system) preview.space_needed = space_for_copy(contents);
  preview.free_space_known = platform::free_disk_space(to, preview.free_space);
  preview.fits = !preview.free_space_known || preview.space_needed <= preview.free_space;
  return preview;
}

}  // namespace quor::patch
