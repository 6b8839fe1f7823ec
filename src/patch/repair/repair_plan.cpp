/*
 * Turns the check's findings into a RepairPlan. plan_repair gets the manifest and matches each
 * entry needing repair to its element by path; plan_file then adds that file, while add_place
 * merges equal chunks across files by digest. Files, chunks and index refer to one another by
 * position, so the lists grow only at the end. Each refusal goes through fail before false is
 * returned, and may leave a partly filled plan that the caller must not use.
 */
#include <algorithm>
#include <unordered_map>

#include "common/text.h"
#include "patch/client_running.h"
#include "patch/install_state.h"
#include "patch/installed_files.h"
#include "patch/repair/repair_steps.h"
#include "patch/verify/verify_workers.h"

namespace quor::patch {
namespace {

bool ensure_manifest(RunState& run, VerifyOutcome& verified) {
  if (verified.manifest_loaded) return true;
  run.event.phase = "checking";
  run.event.current_file = "Fetching delta chunk manifest...";
  emit(run);
  std::string error;
  if (!fetch_manifest(run.session, run.mirrors, run.release, verified.manifest, error,
                      &run.lists)) {
    fail(run, error);
    return false;
  }
  // Set only after a successful fetch, so a later caller sharing this outcome does not download
  // the manifest again.
  verified.manifest_loaded = true;
  return true;
}

void add_place(RepairPlan& plan, const ChunkRef& chunk, ChunkPlace place) {
  // The size is read before the list grows, so a new digest gets the position that emplace_back
  // then fills; a known digest keeps its old position and the list stays as it is.
  const auto found = plan.chunk_index.emplace(chunk.sha256, plan.chunks.size());
  if (found.second) plan.chunks.emplace_back();
  PlannedChunk& planned = plan.chunks[found.first->second];
  planned.ref = chunk;  // a later record under the same digest replaces an earlier one
  planned.places.push_back(place);
}

// Fills one file's plan from its manifest element; returns the failure message, empty on success.
std::string plan_file(const FileEntry& entry, const Json& element, RepairPlan& plan) {
  FilePlan file;
  file.path = entry.path;
  file.staging_name = staging_file_name(entry.path);
  file.size = entry.size;
  file.sha256 = entry.sha256;
  file.player_file = entry.player_file;
  const std::string failure = read_file_chunks(element, entry.path, entry.size, file.chunks);
  if (!failure.empty()) return failure;
  file.delta = read_file_delta(element, entry.size);
  // The index this file will have once pushed below; its places carry it already, so nothing else
  // may be added to plan.files in between.
  const auto file_index = static_cast<std::uint32_t>(plan.files.size());
  std::uint64_t offset = 0;
  for (std::uint32_t slot = 0; slot < file.chunks.size(); ++slot) {
    // Raw sizes 100, 50 and 70 give offsets 0, 100 and 150.
    add_place(plan, file.chunks[slot], ChunkPlace{file_index, slot, offset});
    offset += file.chunks[slot].raw_size;
  }
  plan.files.push_back(std::move(file));
  return {};
}

// The files whose old bytes are cut (RepairPlan::seeds); without a record, only those being
// rebuilt, each up to its listed size.
std::vector<OldFile> seed_files(const RunState& run, VerifyOutcome& verified,
                                const RepairPlan& plan) {
  const InstalledRecord& installed = installed_record(run, verified);
  const RecordedSizes& recorded = installed.listed_sizes;
  std::vector<OldFile> seeds;
  for (const FilePlan& file : plan.files) {
    const auto found = recorded.find(file.path);
    // A file listed at 200 bytes but recorded at 300 is seeded with 300.
    seeds.push_back(
        {file.path, found == recorded.end() ? file.size : std::max(file.size, found->second)});
  }
  if (!installed.readable) return seeds;
  for (const InstalledFile& file : installed.unlisted) seeds.push_back({file.path, file.size});
  return seeds;
}

}  // namespace

bool plan_repair(RunState& run, VerifyOutcome& verified, RepairPlan& plan) {
  if (!ensure_manifest(run, verified)) return false;
  const Json& manifest = verified.manifest;
  // contains must come before the lookup, since operator[] on a const Json requires the key to
  // exist.
  if (!manifest.is_object() || !manifest.contains("files") || !manifest["files"].is_array()) {
    fail(run, "Invalid manifest schema");
    return false;
  }
  plan.content_chunks = content_chunking_of(manifest);
  std::unordered_map<std::string, const Json*> by_path;
  for (const Json& element : manifest["files"]) {
    by_path.emplace(element.value("path", std::string()), &element);  // the first one counts
  }
  for (std::size_t i = 0; i < verified.entries.size(); ++i) {
    if (!needs_repair(verified.dirty[i])) continue;
    const FileEntry& entry = verified.entries[i];
    const auto found = by_path.find(entry.path);
    if (found == by_path.end()) {
      fail(run, "Manifest mismatch for dirty file: " + entry.path);
      return false;
    }
    const std::string failure = plan_file(entry, *found->second, plan);
    if (!failure.empty()) {
      fail(run, failure);
      return false;
    }
  }
  // Runs after the loop because the seeds start from the complete plan.files.
  if (plan.content_chunks) plan.seeds = seed_files(run, verified, plan);
  if (!run.params.check_only && is_client_running(run.params.client_dir)) {
    fail(run,
         "Dravelin client (engine.exe) is currently running. Close it before applying updates.");
    return false;
  }
  return true;
}

}  // namespace quor::patch
