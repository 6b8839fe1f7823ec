#pragma once
// Decompressed chunks of one repair: held in memory up to a fixed budget, spilled to
// "<digest>.chk" files under the client folder's staging area beyond it.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quor::patch {

inline constexpr std::uint64_t kChunkMemoryBudget = 64ull * 1024 * 1024;

struct ChunkStore {
  std::string chunks_folder;  // client_dir + "/.quor_staging/_chunks"
  std::atomic<std::uint64_t> memory_total{0};
  std::mutex lock;  // guards both maps
  std::unordered_map<std::string, std::string> memory;  // digest -> bytes
  std::unordered_map<std::string, std::string> spilled;  // digest -> spill file path
};

// Keeps `bytes` (moved from) in memory while the budget allows, else in a spill file. A spill file
// is only recorded once it holds every byte; a failed spill removes its partial file.
// Safe to call from several threads.
bool store_chunk(ChunkStore& store, const std::string& digest, std::string&& bytes);

// Lookups for after the workers have ended.
const std::string* find_in_memory(const ChunkStore& store, const std::string& digest);
const std::string* find_spilled(const ChunkStore& store, const std::string& digest);
bool store_holds(const ChunkStore& store, const std::string& digest);
// Deletes every recorded spill file.
void delete_spill_files(const ChunkStore& store);

}  // namespace quor::patch
