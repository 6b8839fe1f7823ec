// What a run that ended before its files were replaced (killed, cancelled, cut off from the
// network, out of disk space) had received: its staging files stay, and the next run against the
// same release downloads only what is missing.
//
// A kept piece is trusted no more than the network: it counts only once its bytes match its
// chunk's listed digest, so a piece torn by a crash or altered on disk is downloaded again, and
// every file is still checked whole before it replaces its target. The staging folder sits in a
// client folder other users may write to, so only plain files and real folders of the player's
// own are kept, only at the names this run plans; anything else there goes before a byte is read
// or written, and nothing is ever opened through a link.
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/text.h"
#include "patch/install_state.h"
#include "patch/repair_steps.h"
#include "patch/sha256.h"
#include "patch/staging_files.h"
#include "platform/platform.h"

namespace quor::patch {
namespace {

using platform::EntryKind;
using platform::FolderEntry;

struct Pruning {
  std::unordered_set<std::string> planned;  // staging names, relative, "/"-separated
  KeptStaging& kept;
  bool clean = true;  // everything that had to go is gone
};

bool is_present(const std::string& path) {
  FolderEntry ignored;
  return platform::entry_at(path, ignored);
}

void remove_entry(const std::string& path, Pruning& pruning) {
  platform::remove_tree(path);  // never follows a link
  if (is_present(path)) pruning.clean = false;
}

// Keeps the planned plain files below `folder` (a real folder of the player's own); removes
// everything else. True when anything below it is kept.
bool prune_folder(const std::string& folder, const std::string& relative, Pruning& pruning) {
  std::vector<FolderEntry> entries;
  if (!platform::list_folder(folder, entries)) {
    remove_entry(folder, pruning);
    return false;
  }
  bool holds_kept = false;
  for (const FolderEntry& entry : entries) {
    const std::string name = relative.empty() ? entry.name : relative + "/" + entry.name;
    const std::string path = join_client_path(folder, entry.name);
    const bool planned = pruning.planned.count(name) != 0;
    if (entry.private_to_user && entry.kind == EntryKind::file && planned) {
      pruning.kept[name] = entry.size;
      holds_kept = true;
    } else if (entry.private_to_user && entry.kind == EntryKind::folder && !planned &&
               prune_folder(path, name, pruning)) {
      holds_kept = true;
    } else {
      remove_entry(path, pruning);
    }
  }
  return holds_kept;
}

// Leaves in the staging folder only the kept files; false when something else could not be
// removed (a folder link Wine cannot remove from inside, say): nothing may be staged there then.
bool prune_staging_folder(const RunState& run, const RepairPlan& plan, Pruning& pruning) {
  for (const FilePlan& file : plan.files) pruning.planned.insert(file.path + ".tmp");
  const std::string root = join_client_path(run.params.client_dir, kStagingFolderName);
  FolderEntry entry;
  if (!platform::entry_at(root, entry)) return true;
  if (entry.kind == EntryKind::folder && entry.private_to_user &&
      prune_folder(root, "", pruning)) {
    return pruning.clean;
  }
  // Nothing kept: a folder another user could change, a link, or only leftovers.
  remove_entry(root, pruning);
  return pruning.clean;
}

// Reads the kept bytes of slot `slot` of `file` into `bytes`; true when they are its chunk.
bool slot_holds_its_chunk(const FilePlan& file, std::size_t slot, std::uint64_t offset,
                          std::string& bytes) {
  const ChunkRef& chunk = file.chunks[slot];
  bytes.resize(static_cast<std::size_t>(chunk.raw_size));
  const long long got = platform::read_file_at(file.staging_path, offset, bytes.data(), bytes.size());
  return got == static_cast<long long>(bytes.size()) &&
         sha256_hex(bytes.data(), bytes.size()) == chunk.sha256;
}

// Counts every slot of a kept staging file whose bytes are its chunk as received; such a chunk
// also fills its other places, as reused old content does.
void take_kept_file(const RepairPlan& plan, std::size_t index, StagingFiles& staging,
                    std::vector<std::uint8_t>& obtained, std::uint64_t& saved_bytes,
                    std::string& bytes) {
  const FilePlan& file = plan.files[index];
  adopt_staging_file(staging, index);
  std::uint64_t offset = 0;
  for (std::size_t slot = 0; slot < file.chunks.size(); ++slot) {
    const ChunkRef& chunk = file.chunks[slot];
    const ChunkPlace place{static_cast<std::uint32_t>(index), static_cast<std::uint32_t>(slot),
                           offset};
    offset += chunk.raw_size;
    if (is_slot_written(staging, place) || !slot_holds_its_chunk(file, slot, place.offset, bytes)) {
      continue;
    }
    mark_kept_slot(staging, place, chunk.sha256, bytes);
    saved_bytes += chunk.raw_size;
    const std::size_t planned = plan.chunk_index.at(chunk.sha256);
    if (obtained[planned]) continue;
    obtained[planned] = 1;
    write_chunk_places(staging, plan.chunks[planned], bytes);
  }
}

}  // namespace

bool clear_staging_leftovers(RunState& run, const RepairPlan& plan, KeptStaging& kept) {
  Pruning pruning{{}, kept};
  if (prune_staging_folder(run, plan, pruning)) return true;
  fail(run, "Cannot clear the staging folder: " +
                join_client_path(run.params.client_dir, kStagingFolderName));
  return false;
}

void take_kept_chunks(RunState& run, const RepairPlan& plan, const KeptStaging& kept_files,
                      StagingFiles& staging, std::vector<std::uint8_t>& obtained,
                      std::uint64_t& saved_bytes) {
  std::string bytes;
  for (std::size_t i = 0; i < plan.files.size(); ++i) {
    if (cancel_requested(run)) return;  // the download that follows ends the run
    const FilePlan& file = plan.files[i];
    const auto kept = kept_files.find(file.path + ".tmp");
    if (kept == kept_files.end()) continue;
    // Another release's file of another size: its pieces at unchanged offsets still count.
    if (kept->second != file.size && !platform::resize_file(file.staging_path, file.size)) {
      platform::delete_file(file.staging_path);
      continue;
    }
    take_kept_file(plan, i, staging, obtained, saved_bytes, bytes);
  }
}

}  // namespace quor::patch
