#include <vector>

#include "patch/install_state.h"
#include "patch/repair_steps.h"
#include "patch/sha256.h"
#include "platform/platform.h"

namespace quor::patch {
namespace {

constexpr std::size_t kCopyBlock = 65536;

bool copy_spilled_chunk(const std::string& spill_path, platform::FileWriter& out,
                        bool& write_failed) {
  platform::FileReader in;
  if (!in.open(spill_path)) return false;
  std::vector<char> block(kCopyBlock);
  for (std::uint64_t offset = 0;;) {
    const long long got = in.read_at(offset, block.data(), block.size());
    if (got <= 0) {
      // A read error leaves the staging file short; the digest check below refuses it.
      return true;
    }
    if (!out.write(block.data(), static_cast<std::size_t>(got))) {
      write_failed = true;
      return true;
    }
    offset += static_cast<std::uint64_t>(got);
  }
}

// Writes the file's chunks into its staging file; returns the failure message, empty on success.
std::string assemble(const FilePlan& file, const ChunkStore& store) {
  make_parent_dirs(file.staging_path);
  make_parent_dirs(file.final_path);
  platform::FileWriter out;
  if (!out.open(file.staging_path)) return "Cannot write staging file: " + file.path;
  bool write_failed = false;
  for (const ChunkRef& chunk : file.chunks) {
    if (write_failed) break;
    if (const std::string* bytes = find_in_memory(store, chunk.sha256)) {
      write_failed = !out.write(bytes->data(), bytes->size());
    } else if (const std::string* spill_path = find_spilled(store, chunk.sha256)) {
      if (!copy_spilled_chunk(*spill_path, out, write_failed)) {
        return "Missing spilled chunk: " + chunk.sha256;
      }
    } else {
      return "Missing assembled chunk: " + chunk.sha256;
    }
  }
  if (!out.sync_and_close() || write_failed) {
    return "Disk write failed for staging file: " + file.path;
  }
  return {};
}

// Only bytes whose digest equals the listed one ever reach the client folder.
std::string check_and_replace(const FilePlan& file) {
  bool hashed = false;
  if (sha256_file_hex(file.staging_path, &hashed) != file.sha256 || !hashed) {
    platform::delete_file(file.staging_path);
    return "Final file SHA-256 check failed: " + file.path;
  }
  std::uint32_t code = 0;
  if (!platform::replace_file(file.staging_path, file.final_path, &code)) {
    return "Atomic replace failed (" + file.path + ", winerr=" + std::to_string(code) + ")";
  }
  return {};
}

}  // namespace

bool apply_files(RunState& run, const RepairPlan& plan, const ChunkStore& store,
                 StampTable& renewed) {
  for (const FilePlan& file : plan.files) {
    run.event.current_file = file.path;
    emit(run);
    std::string failure = assemble(file, store);
    if (failure.empty()) failure = check_and_replace(file);
    if (!failure.empty()) {
      fail(run, failure);
      return false;
    }
    platform::FileInfo info;
    if (platform::file_info(file.final_path, info)) {
      renewed[file.path] = FileStamp{file.size, info.mtime, file.sha256};
    }
    ++run.result.files_updated;
  }
  return true;
}

}  // namespace quor::patch
