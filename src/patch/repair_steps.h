#pragma once
// The steps of the repair stage, one file each: plan -> reuse -> fetch -> apply.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "patch/chunk_store.h"
#include "patch/file_list.h"
#include "patch/stages.h"

namespace quor::patch {

struct FilePlan {
  std::string path;          // relative, as listed
  std::string final_path;    // inside the client folder
  std::string staging_path;  // inside .quor_staging, with ".tmp" appended
  std::uint64_t size = 0;
  std::string sha256;
  std::vector<ChunkRef> chunks;  // in file order
};

struct RepairPlan {
  std::vector<FilePlan> files;                  // dirty files in list order
  std::map<std::string, ChunkRef> unique_chunks;  // by digest; ascending order is download order
};

inline constexpr std::uint64_t kMaxChunkRawSize = 64ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxReusedChunkSize = 16ull * 1024 * 1024;

// Maps every dirty file to its chunks; refuses while the game runs. False when the run ended.
bool plan_repair(RunState& run, VerifyOutcome& verified, RepairPlan& plan);

// Puts chunks that sit unchanged at the same offset of an old file into the store; adds their
// sizes to `saved_bytes`.
void reuse_old_chunks(RunState& run, const RepairPlan& plan, ChunkStore& store,
                      std::uint64_t& saved_bytes);

// Downloads every chunk the store lacks. False when the run ended; `downloaded` receives the
// compressed bytes received either way.
bool fetch_missing_chunks(RunState& run, const RepairPlan& plan, ChunkStore& store,
                          const VerifyOutcome& verified, std::uint64_t saved_bytes,
                          std::uint64_t& downloaded);

// Assembles, checks and replaces every planned file, renewing its stamp. False when the run ended.
bool apply_files(RunState& run, const RepairPlan& plan, const ChunkStore& store,
                 StampTable& renewed);

}  // namespace quor::patch
