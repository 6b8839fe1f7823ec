#include <unordered_map>

#include "common/text.h"
#include "patch/client_running.h"
#include "patch/install_state.h"
#include "patch/installed_files.h"
#include "patch/repair/repair_steps.h"

namespace quor::patch {
namespace {

bool ensure_manifest(RunState& run, VerifyOutcome& verified) {
  if (verified.manifest_loaded) return true;
  run.event.phase = "checking";
  run.event.current_file = "Fetching delta chunk manifest...";
  emit(run);
  std::string error;
  if (!fetch_manifest(run.session, run.mirrors, run.release, verified.manifest, error)) {
    fail(run, error);
    return false;
  }
  verified.manifest_loaded = true;
  return true;
}

void add_place(RepairPlan& plan, const ChunkRef& chunk, ChunkPlace place) {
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
  file.final_path = entry.full_path;
  file.staging_name = staging_file_name(entry.path);
  file.size = entry.size;
  file.sha256 = entry.sha256;
  file.player_file = entry.player_file;
  const std::string failure = read_file_chunks(element, entry.path, entry.size, file.chunks);
  if (!failure.empty()) return failure;
  const auto file_index = static_cast<std::uint32_t>(plan.files.size());
  std::uint64_t offset = 0;
  for (std::uint32_t slot = 0; slot < file.chunks.size(); ++slot) {
    add_place(plan, file.chunks[slot], ChunkPlace{file_index, slot, offset});
    offset += file.chunks[slot].raw_size;
  }
  plan.files.push_back(std::move(file));
  return {};
}

// Where the files installed before and no longer listed are; nothing without a record.
std::vector<std::string> unlisted_seed_paths(const RunState& run, VerifyOutcome& verified) {
  const InstalledRecord& installed = installed_record(run, verified);
  if (!installed.readable) return {};
  std::vector<std::string> paths;
  for (const InstalledFile& file : installed.unlisted) {
    paths.push_back(join_client_path(run.params.client_dir, file.path));
  }
  return paths;
}

}  // namespace

bool plan_repair(RunState& run, VerifyOutcome& verified, RepairPlan& plan) {
  if (!ensure_manifest(run, verified)) return false;
  const Json& manifest = verified.manifest;
  if (!manifest.is_object() || !manifest.contains("files") || !manifest["files"].is_array()) {
    fail(run, "Invalid manifest schema");
    return false;
  }
  plan.content_chunks = content_chunking_of(manifest);
  if (plan.content_chunks) plan.unlisted_seeds = unlisted_seed_paths(run, verified);
  std::unordered_map<std::string, const Json*> by_path;
  for (const Json& element : manifest["files"]) {
    by_path.emplace(element.value("path", std::string()), &element);  // the first one counts
  }
  for (std::size_t i = 0; i < verified.entries.size(); ++i) {
    if (!verified.dirty[i]) continue;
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
  if (!run.params.check_only && is_client_running(run.params.client_dir)) {
    fail(run,
         "Dravelin client (engine.exe) is currently running. Close it before applying updates.");
    return false;
  }
  return true;
}

}  // namespace quor::patch
