// What a run that ended before its files were replaced (killed, cancelled, cut off from the
// network, out of disk space) had received: its staging files stay, and the next run against the
// same release downloads only what is missing.
//
// A kept piece is trusted no more than the network: it counts only once its bytes match its
// chunk's listed digest, so a piece torn by a crash or altered on disk is downloaded again, and
// every file is still checked whole before it replaces its target. The staging folder sits in a
// client folder other users may write to, so it is used only when it is a real folder of the
// player's own, held open from the first look at it; only plain files of the player's own are
// kept there, only at the names this run plans; anything else goes before a byte is read or
// written, and nothing is ever opened through a link.
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/text.h"
#include "patch/install_state.h"
#include "patch/repair/repair_steps.h"
#include "patch/sha256.h"
#include "patch/repair/staging_files.h"
#include "platform/platform.h"

namespace quor::patch {
namespace {

using platform::EntryKind;
using platform::FolderEntry;

// Keeps the planned plain files of the player's own in the held staging folder and removes
// everything else there; false when something could not be removed.
bool prune_staging_entries(const platform::HeldFolder& staging,
                           const std::unordered_set<std::string>& planned, KeptStaging& kept) {
  std::vector<FolderEntry> entries;
  if (!staging.list(entries)) return false;
  bool clean = true;
  for (const FolderEntry& entry : entries) {
    if (entry.private_to_user && entry.kind == EntryKind::file && planned.count(entry.name) != 0) {
      kept[entry.name] = entry.size;
    } else if (!staging.remove(entry.name)) {
      clean = false;
    }
  }
  return clean;
}

// Opens the staging folder that is there when it is a real folder of the player's own; anything
// else of its name (a link, a file, a folder another user could write) goes. False when the name
// could not be cleared.
bool open_existing_staging(RepairFolders& folders, const std::unordered_set<std::string>& planned,
                           KeptStaging& kept) {
  FolderEntry entry;
  if (!folders.client.entry(kStagingFolderName, entry)) return true;
  // Held before it is looked into: a folder swapped in after this open is never the one pruned.
  if (entry.kind == EntryKind::folder &&
      folders.staging.open_inside(folders.client, kStagingFolderName, false) &&
      folders.staging.is_private_to_user()) {
    if (prune_staging_entries(folders.staging, planned, kept)) return true;
    kept.clear();
  }
  folders.staging.close();
  return folders.client.remove(kStagingFolderName);
}

// Reads the kept bytes of slot `slot` of `file` into `bytes`; true when they are its chunk.
bool slot_holds_its_chunk(const StagingFiles& staging, const FilePlan& file,
                          const platform::FileIdentity& identity, std::size_t slot,
                          std::uint64_t offset, std::string& bytes) {
  const ChunkRef& chunk = file.chunks[slot];
  bytes.resize(static_cast<std::size_t>(chunk.raw_size));
  const long long got =
      staging.folder->read_at(file.staging_name, identity, offset, bytes.data(), bytes.size());
  return got == static_cast<long long>(bytes.size()) &&
         sha256_hex(bytes.data(), bytes.size()) == chunk.sha256;
}

// Counts every slot of an adopted staging file whose bytes are its chunk as received; such a
// chunk also fills its other places, as reused old content does.
void take_kept_file(const RepairPlan& plan, std::size_t index,
                    const platform::FileIdentity& identity, StagingFiles& staging,
                    std::vector<std::uint8_t>& obtained, std::uint64_t& saved_bytes,
                    std::uint64_t& resumed_bytes, std::string& bytes) {
  const FilePlan& file = plan.files[index];
  std::uint64_t offset = 0;
  for (std::size_t slot = 0; slot < file.chunks.size(); ++slot) {
    const ChunkRef& chunk = file.chunks[slot];
    const ChunkPlace place{static_cast<std::uint32_t>(index), static_cast<std::uint32_t>(slot),
                           offset};
    offset += chunk.raw_size;
    if (is_slot_written(staging, place) ||
        !slot_holds_its_chunk(staging, file, identity, slot, place.offset, bytes)) {
      continue;
    }
    mark_kept_slot(staging, place, chunk.sha256, bytes);
    saved_bytes += chunk.raw_size;
    const std::size_t planned = plan.chunk_index.at(chunk.sha256);
    if (obtained[planned]) continue;
    obtained[planned] = 1;
    resumed_bytes += plan.chunks[planned].ref.zst_size;
    write_chunk_places(staging, plan.chunks[planned], bytes);
  }
}

}  // namespace

bool open_staging_folder(RunState& run, const RepairPlan& plan, RepairFolders& folders,
                         KeptStaging& kept) {
  const std::string staging_path = join_client_path(run.params.client_dir, kStagingFolderName);
  std::unordered_set<std::string> planned;
  for (const FilePlan& file : plan.files) planned.insert(file.staging_name);
  // The lock made the client folder; a folder that cannot be opened fails the first staging
  // file, which names it.
  if (!folders.client.open(run.params.client_dir)) return true;
  if (!open_existing_staging(folders, planned, kept)) {
    fail(run, "Cannot clear the staging folder: " + staging_path);
    return false;
  }
  if (folders.staging.is_open()) return true;
  // Made private: another user who may write the client folder cannot reach into it. One that
  // made a folder of that name in the meantime does not get it used.
  if (folders.staging.open_inside(folders.client, kStagingFolderName, true, true) &&
      !folders.staging.is_private_to_user()) {
    folders.staging.close();
    fail(run, "Cannot clear the staging folder: " + staging_path);
    return false;
  }
  return true;
}

void take_kept_chunks(RunState& run, const RepairPlan& plan, const KeptStaging& kept_files,
                      StagingFiles& staging, std::vector<std::uint8_t>& obtained,
                      std::uint64_t& saved_bytes) {
  // Every kept file is the run's own before a slot is taken: a slot taken fills the other places
  // of its chunk, and a place in a file not adopted yet would have that file made afresh, losing
  // what it kept.
  std::vector<std::pair<std::size_t, platform::FileIdentity>> adopted;
  for (std::size_t i = 0; i < plan.files.size(); ++i) {
    const FilePlan& file = plan.files[i];
    const auto kept = kept_files.find(file.staging_name);
    platform::FileIdentity identity;
    if (kept == kept_files.end() || !staging.folder->identify_file(file.staging_name, identity)) {
      continue;
    }
    // Another release's file of another size: its pieces at unchanged offsets still count.
    if (kept->second != file.size &&
        !staging.folder->resize_file(file.staging_name, identity, file.size)) {
      staging.folder->remove(file.staging_name);
      continue;
    }
    adopt_staging_file(staging, i, identity);
    adopted.emplace_back(i, identity);
  }
  std::string bytes;
  // What the player already waited for: the download's figures go on from it.
  std::uint64_t resumed_bytes = 0;
  for (const auto& [index, identity] : adopted) {
    if (cancel_requested(run)) break;  // the download that follows ends the run
    take_kept_file(plan, index, identity, staging, obtained, saved_bytes, resumed_bytes, bytes);
  }
  run.event.bytes_resumed = resumed_bytes;
}

}  // namespace quor::patch
