// A move of the installed game to another folder. Until commit() every change is one of a
// journal, undone in reverse on any failure, so the old folder stays as it was, playable, and
// the new one is left empty; after commit() the old folder only loses what the new one now has.
#include <memory>

#include "patch/client_lock.h"
#include "patch/client_running.h"
#include "patch/disk_space.h"
#include "patch/game_files/checked_copy.h"
#include "patch/game_files/game_contents.h"
#include "patch/install_state.h"
#include "patch/path_rules.h"
#include "patch/run_state.h"
#include "quor/patch/game_files.h"

namespace quor::patch {
namespace {

// One file the move has put into the new folder.
struct MovedFile {
  const GameFile* file = nullptr;
  bool copied = false;              // else renamed
  platform::FileIdentity original;  // the file in the old folder
  platform::FileIdentity moved;     // the file in the new folder (the same one when renamed)
};

std::string running_text(const std::string& folder) {
  return "The game is running from " + folder + ": close it before moving the game.";
}

// The launcher's own entries aside, a folder with nothing in it.
bool holds_nothing(const platform::HeldFolder& folder) {
  std::vector<platform::FolderEntry> entries;
  if (!folder.list(entries)) return false;
  for (const platform::FolderEntry& entry : entries) {
    if (!is_reserved_client_path(entry.name)) return false;
  }
  return true;
}

bool same_device(const platform::HeldFolder& a, const platform::HeldFolder& b) {
  platform::FileIdentity first, second;
  return a.identify(first) && b.identify(second) && first.device == second.device;
}

class GameMover {
 public:
  GameMover(const GameMoveRequest& request, const platform::HeldFolder& from,
            const platform::HeldFolder& to, const GameContents& contents, bool renames)
      : request_(request),
        from_(from),
        to_(to),
        contents_(contents),
        renames_(renames),
        from_folders_(from),
        to_folders_(to) {}

  // Every file into the new folder; false, with everything undone, when one cannot go.
  bool move_all(GameMoveResult& result) {
    for (const std::string& folder : contents_.folders) {
      std::uint32_t code = 0;
      if (to_folders_.open(folder, true, &code) == nullptr) {
        return undo(result, "Cannot make the folder " + folder + " in " + request_.to + ": " +
                                platform::describe_os_error(code));
      }
    }
    GameMoveProgress progress;
    progress.files_total = contents_.files.size();
    for (const GameFile& file : contents_.files) progress.bytes_total += file.size;
    for (const GameFile& file : contents_.files) {
      if (request_.cancel != nullptr && request_.cancel->load()) return undo(result, "Cancelled");
      std::string error;
      if (!move_one(file, error)) return undo(result, error);
      ++progress.files_done;
      progress.bytes_done += file.size;
      progress.current_file = file.path;
      if (request_.on_progress) request_.on_progress(progress);
    }
    to_folders_.close();
    to_.sync();
    return true;
  }

  // Undoes every step, the last first; the new folder keeps none of the move's files or folders.
  bool undo(GameMoveResult& result, const std::string& error) {
    std::string stuck;
    for (auto step = journal_.rbegin(); step != journal_.rend(); ++step) {
      if (!undo_one(*step)) stuck += (stuck.empty() ? "" : ", ") + step->file->path;
    }
    journal_.clear();
    to_folders_.close();
    from_folders_.close();
    remove_empty_folders(to_, contents_.folders);
    result.error = error;
    if (!stuck.empty()) {
      result.error +=
          ". These files could not be put back and are in " + request_.to + ": " + stuck;
    }
    return false;
  }

  // After commit(): the originals of the copies go, then the folders left empty.
  void finish(GameMoveResult& result) {
    for (const MovedFile& step : journal_) {
      if (step.copied) {
        result.copied = true;
        if (!remove_original(step)) result.left_behind.push_back(step.file->path);
      }
      ++result.files_moved;
      result.bytes_moved += step.file->size;
    }
    from_folders_.close();
    from_.remove(kStagingFolderName);
    remove_empty_folders(from_, contents_.folders);
    from_.sync();
    result.damaged = damaged_;
  }

 private:
  bool move_one(const GameFile& file, std::string& error) {
    const platform::HeldFolder* source_folder = from_folders_.open(file.folder);
    platform::HeldFile source;
    MovedFile step;
    step.file = &file;
    if (source_folder == nullptr || !source.open_plain(*source_folder, file.name) ||
        !source.identify(step.original)) {
      error = "Cannot read " + file.path + " in " + request_.from + ": " + os_words();
      return false;
    }
    const platform::HeldFolder* target_folder = to_folders_.open(file.folder);
    if (target_folder == nullptr) {
      error = "Cannot write " + file.path + " in " + request_.to + ": " + os_words();
      return false;
    }
    if (renames_) {
      bool taken = false;
      std::uint32_t code = 0;
      if (source.move_to_free_name(*target_folder, file.name, taken, &code)) {
        step.moved = step.original;
        journal_.push_back(step);
        return true;
      }
      if (taken) {
        error = "Something else appeared at " + file.path + " in " + request_.to;
        return false;
      }
      // A folder mounted from another disk inside the same file system's tree: copied instead.
      if (!platform::is_cross_device_error(code)) {
        error = "Cannot move " + file.path + " to " + request_.to + ": " +
                platform::describe_os_error(code);
        return false;
      }
    }
    const CheckedCopy copy =
        copy_checked(source, *target_folder, file.name, file.path, request_.cancel);
    if (!copy.error.empty()) {
      error = copy.error;
      return false;
    }
    step.copied = true;
    step.moved = copy.identity;
    journal_.push_back(step);
    if (file.owner == GameFileOwner::game && copy.sha256 != file.sha256) {
      damaged_.push_back(file.path);
    }
    return true;
  }

  bool undo_one(const MovedFile& step) {
    const platform::HeldFolder* target_folder = to_folders_.open(step.file->folder);
    platform::HeldFile moved;
    platform::FileIdentity now;
    if (target_folder == nullptr || !moved.open_plain(*target_folder, step.file->name) ||
        !moved.identify(now) || !(now == step.moved)) {
      return false;
    }
    if (step.copied) return moved.remove();
    const platform::HeldFolder* source_folder = from_folders_.open(step.file->folder);
    bool taken = false;
    return source_folder != nullptr &&
           moved.move_to_free_name(*source_folder, step.file->name, taken, nullptr);
  }

  // Only the very file that was copied, still where it was: one put in its place since stays.
  bool remove_original(const MovedFile& step) {
    const platform::HeldFolder* source_folder = from_folders_.open(step.file->folder);
    platform::HeldFile original;
    platform::FileIdentity now;
    return source_folder != nullptr && original.open_plain(*source_folder, step.file->name) &&
           original.identify(now) && now == step.original && original.remove();
  }

  static std::string os_words() { return platform::describe_os_error(platform::last_os_error()); }

  const GameMoveRequest& request_;
  const platform::HeldFolder& from_;
  const platform::HeldFolder& to_;
  const GameContents& contents_;
  const bool renames_;
  HeldSubfolders from_folders_;
  HeldSubfolders to_folders_;
  std::vector<MovedFile> journal_;
  std::vector<std::string> damaged_;
};

// Another launcher's run on either folder waits for the move, and the move for it.
struct BothFolderLocks {
  RunState from_run;
  RunState to_run;
  ClientFolderLock from;
  ClientFolderLock to;
};

bool lock_both(const GameMoveRequest& request, BothFolderLocks& locks, std::string& error) {
  locks.from_run.params.client_dir = request.from;
  locks.to_run.params.client_dir = request.to;
  if (!lock_client_folder(locks.from_run, locks.from)) {
    error = locks.from_run.result.error;
    return false;
  }
  if (!lock_client_folder(locks.to_run, locks.to)) {
    error = locks.to_run.result.error;
    return false;
  }
  return true;
}

// What stops a move before it starts; empty when nothing does.
std::string move_refusal(const GameMoveRequest& request, const platform::HeldFolder& from,
                         const platform::HeldFolder& to) {
  platform::FileIdentity old_folder, new_folder;
  if (from.identify(old_folder) && to.identify(new_folder) && old_folder == new_folder) {
    return "The game is already in " + request.to + ".";
  }
  if (platform::is_inside_folder(request.to, request.from)) {
    return request.to + " is inside the game's folder " + request.from +
           ": choose a folder elsewhere.";
  }
  if (is_client_running(request.from)) return running_text(request.from);
  if (!holds_nothing(to)) {
    return request.to + " is not empty: the game moves only into an empty folder.";
  }
  return {};
}

}  // namespace

GameMoveResult move_game(const GameMoveRequest& request) {
  GameMoveResult result;
  platform::HeldFolder from, to;
  if (!from.open(request.from)) {
    result.error = "Cannot open the game folder " + request.from + ".";
    return result;
  }
  if (!to.open(request.to)) {
    result.error = "Cannot open " + request.to + ".";
    return result;
  }
  result.error = move_refusal(request, from, to);
  if (!result.error.empty()) return result;
  {
    auto locks = std::make_unique<BothFolderLocks>();
    if (!lock_both(request, *locks, result.error)) return result;
    // Looked at again under the locks: a game started meanwhile keeps its files.
    if (is_client_running(request.from)) {
      result.error = running_text(request.from);
      return result;
    }
    GameContents contents;
    if (!list_game_contents(from, request.from, request.scope, contents, result.error)) {
      return result;
    }
    const bool renames = same_device(from, to);
    std::uint64_t free = 0;
    const std::uint64_t needed = renames ? 0 : space_for_copy(contents);
    if (needed > 0 && platform::free_disk_space(request.to, free) && needed > free) {
      result.error =
          "Not enough disk space in " + request.to + ": " + needed_and_free(needed, free);
      return result;
    }
    GameMover mover(request, from, to, contents, renames);
    if (!mover.move_all(result)) return result;
    // A game started from the old folder meanwhile keeps it: its files go back where they were.
    if (is_client_running(request.from)) {
      mover.undo(result, running_text(request.from));
      return result;
    }
    if (request.commit && !request.commit()) {
      mover.undo(result, "The new game folder could not be recorded");
      return result;
    }
    mover.finish(result);
    result.left_behind.insert(result.left_behind.end(), contents.links.begin(),
                              contents.links.end());
  }
  // The locks are let go of first: the lock file is the last of the launcher's entries there.
  from.close();
  remove_folder_if_empty(request.from);
  result.ok = true;
  return result;
}

}  // namespace quor::patch
