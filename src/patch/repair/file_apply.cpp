#include <algorithm>
#include <list>
#include <memory>
#include <utility>

#include "common/text.h"
#include "patch/install_state.h"
#include "patch/path_rules.h"
#include "patch/repair/repair_steps.h"
#include "patch/repair/staging_files.h"
#include "platform/platform.h"

namespace quor::patch {
namespace {

// How many folders of the client folder the apply holds open at once; one let go is synced then.
constexpr std::size_t kHeldTargetFolders = 32;

// Opens the folder `relative` of `client` level by level, made where missing. A link where the
// release lists a folder (or a pipe, a device) is not the release's folder: it goes, never what
// it leads to, and a real folder is made in its place. A file there stays, since it may be the
// player's; the open then fails. Null with `error_code` set when a level cannot be opened.
std::unique_ptr<platform::HeldFolder> open_replacing_links(const platform::HeldFolder& client,
                                                           const std::string& relative,
                                                           std::uint32_t& error_code) {
  std::unique_ptr<platform::HeldFolder> current;  // null: the client folder itself
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = std::min(relative.find('/', begin), relative.size());
    const std::string level = relative.substr(begin, end - begin);
    const platform::HeldFolder& parent = current ? *current : client;
    platform::FolderEntry entry;
    if (parent.entry(level, entry) && entry.kind == platform::EntryKind::other) {
      parent.remove(level);
    }
    auto next = std::make_unique<platform::HeldFolder>();
    if (!next->open_inside(parent, level, true, false, &error_code)) return nullptr;
    current = std::move(next);
    if (end == relative.size()) return current;
    begin = end + 1;
  }
}

// The folders of the client folder that files move into, held open, each reached level by level
// from the client folder and never through a link (another user who may write the client folder
// could swap a folder on the way for one). Each is synced once its renames are done, before the
// stamps and the marker say the files are there.
class TargetFolders {
 public:
  explicit TargetFolders(const platform::HeldFolder& client) : client_(client) {}
  TargetFolders(const TargetFolders&) = delete;
  TargetFolders& operator=(const TargetFolders&) = delete;
  ~TargetFolders() { sync_all(); }

  // The folder `relative` ("/"-separated, empty for the client folder), made when missing; null
  // with `error_code` set when a level is not a real folder or cannot be made.
  const platform::HeldFolder* open(const std::string& relative, std::uint32_t& error_code) {
    if (relative.empty()) {
      client_touched_ = true;
      return &client_;
    }
    const auto found = std::find_if(held_.begin(), held_.end(),
                                    [&](const Held& held) { return held.first == relative; });
    if (found != held_.end()) {
      held_.splice(held_.begin(), held_, found);
      return held_.front().second.get();
    }
    auto folder = std::make_unique<platform::HeldFolder>();
    if (!folder->open_inside(client_, relative, true, false, &error_code)) {
      folder = open_replacing_links(client_, relative, error_code);
      if (!folder) return nullptr;
    }
    if (held_.size() == kHeldTargetFolders) {
      held_.back().second->sync();
      held_.pop_back();
    }
    held_.emplace_front(relative, std::move(folder));
    return held_.front().second.get();
  }

  void sync_all() {
    for (const Held& held : held_) held.second->sync();
    held_.clear();
    if (client_touched_) client_.sync();
    client_touched_ = false;
  }

 private:
  using Held = std::pair<std::string, std::unique_ptr<platform::HeldFolder>>;
  const platform::HeldFolder& client_;
  std::list<Held> held_;  // the most recently used first
  bool client_touched_ = false;
};

std::string replace_failed(const FilePlan& file, std::uint32_t code) {
  return "Atomic replace failed (" + file.path + ", winerr=" + std::to_string(code) + ")";
}

std::string final_check_failed(const FilePlan& file) {
  return "Final file SHA-256 check failed: " + file.path;
}

// Why the staging file of plan file `i` may not replace its target; empty when it may. Only bytes
// whose digest equals the listed one ever reach the client folder.
std::string check_staged(StagingFiles& staging, std::size_t i, SyncState synced) {
  const FilePlan& file = staging.plan->files[i];
  StagingFile& state = staging.files[i];
  std::lock_guard<std::mutex> guard(state.lock);
  if (!state.failure.empty()) return state.failure;
  for (std::size_t slot = 0; slot < file.chunks.size(); ++slot) {
    if (!state.written[slot]) return "Missing assembled chunk: " + file.chunks[slot].sha256;
  }
  if (synced != SyncState::synced) return "Disk write failed for staging file: " + file.path;
  if (state.digest.empty() || state.digest != file.sha256) {
    staging.folder->remove(file.staging_name);
    return final_check_failed(file);
  }
  return {};
}

// Moves the checked staging file into its folder. The file is opened as the one this run made
// (a file another process put in its place since is refused), and that open file is what moves.
// A player's file moves only to a name nothing has: one the game or the player wrote since the
// check (a settings page saved during the download) stays, and the staged copy goes: `installed`
// is then false.
std::string replace_target(const StagingFiles& staging, std::size_t i, TargetFolders& targets,
                           platform::FileInfo& moved, bool& installed) {
  installed = false;
  const FilePlan& file = staging.plan->files[i];
  platform::HeldFile held;
  if (!held.open(*staging.folder, file.staging_name, staging.files[i].identity)) {
    return final_check_failed(file);
  }
  std::string folder;
  std::string name;
  split_listed_path(file.path, folder, name);
  std::uint32_t code = 0;
  const platform::HeldFolder* target = targets.open(folder, code);
  if (target == nullptr) return replace_failed(file, code);
  bool name_taken = false;
  const bool in_place = file.player_file ? held.move_to_free_name(*target, name, name_taken, &code)
                                         : held.move_to(*target, name, &code);
  if (name_taken) {
    held.remove();
    return {};
  }
  if (!in_place) return replace_failed(file, code);
  installed = true;
  if (!held.info(moved)) moved = platform::FileInfo{};
  return {};
}

void begin_apply(RunState& run, const RepairPlan& plan) {
  run.event.phase = "applying";
  run.event.chunks_done = run.event.chunks_total;
  run.event.bytes_downloaded = run.result.dl_bytes;
  run.event.active_streams = 0;
  run.event.files_applied = 0;
  run.event.files_to_apply = plan.files.size();
  run.event.bytes_applied = 0;
  run.event.bytes_to_apply = 0;
  for (const FilePlan& file : plan.files) run.event.bytes_to_apply += file.size;
  emit(run);
}

// Replaces the files in plan order as their syncs come in; stops at the first failure.
std::string replace_in_order(RunState& run, const RepairPlan& plan, StagingFiles& staging,
                             TargetFolders& targets, StampTable& renewed) {
  for (std::size_t i = 0; i < plan.files.size(); ++i) {
    const FilePlan& file = plan.files[i];
    run.event.current_file = file.path;
    emit(run);
    platform::FileInfo moved;
    bool installed = false;
    std::string failure = check_staged(staging, i, wait_for_sync(staging, i));
    if (failure.empty()) failure = replace_target(staging, i, targets, moved, installed);
    if (!failure.empty()) return failure;
    if (moved.mtime != 0) renewed[file.path] = FileStamp{file.size, moved.mtime, file.sha256};
    if (installed) ++run.result.files_updated;
    ++run.event.files_applied;
    run.event.bytes_applied += file.size;
  }
  return {};
}

}  // namespace

bool apply_files(RunState& run, const RepairPlan& plan, StagingFiles& staging,
                 const platform::HeldFolder& client, StampTable& renewed) {
  begin_apply(run, plan);
  end_staging_writes(staging);
  std::string failure;
  {
    TargetFolders targets(client);
    failure = replace_in_order(run, plan, staging, targets, renewed);
    // The renames are made durable once per folder, before the stamps and the marker say so.
    targets.sync_all();
  }
  if (!failure.empty()) {
    fail(run, failure);
    return false;
  }
  return true;
}

}  // namespace quor::patch
