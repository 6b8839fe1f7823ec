#include "patch/chunk_store.h"

#include "patch/install_state.h"
#include "platform/platform.h"

namespace quor::patch {
namespace {

// A spill file is recorded only when it holds every byte, synced; a failed write removes what
// it left, so no later step can take a partial file for a whole chunk.
bool spill(ChunkStore& store, const std::string& digest, const std::string& bytes) {
  const std::string path = store.chunks_folder + "/" + digest + ".chk";
  make_parent_dirs(path);
  platform::FileWriter writer;
  const bool written = writer.open(path) && writer.write(bytes.data(), bytes.size()) &&
                       writer.close();
  if (!written) {
    platform::delete_file(path);
    return false;
  }
  std::lock_guard<std::mutex> guard(store.lock);
  store.memory.erase(digest);
  store.spilled[digest] = path;
  return true;
}

// Reserves room in the memory budget; false when the chunk does not fit.
bool reserve_memory(ChunkStore& store, std::uint64_t length) {
  std::uint64_t total = store.memory_total.load();
  do {
    if (total + length > kChunkMemoryBudget) return false;
  } while (!store.memory_total.compare_exchange_weak(total, total + length));
  return true;
}

template <typename Map>
const std::string* find_in(const Map& map, const std::string& digest) {
  const auto found = map.find(digest);
  return found == map.end() ? nullptr : &found->second;
}

}  // namespace

bool store_chunk(ChunkStore& store, const std::string& digest, std::string&& bytes) {
  if (!reserve_memory(store, bytes.size())) return spill(store, digest, bytes);
  std::lock_guard<std::mutex> guard(store.lock);
  const auto previous = store.memory.find(digest);
  if (previous != store.memory.end()) store.memory_total -= previous->second.size();
  store.memory[digest] = std::move(bytes);
  store.spilled.erase(digest);
  return true;
}

const std::string* find_in_memory(const ChunkStore& store, const std::string& digest) {
  return find_in(store.memory, digest);
}

const std::string* find_spilled(const ChunkStore& store, const std::string& digest) {
  return find_in(store.spilled, digest);
}

bool store_holds(const ChunkStore& store, const std::string& digest) {
  return find_in_memory(store, digest) != nullptr || find_spilled(store, digest) != nullptr;
}

void delete_spill_files(const ChunkStore& store) {
  for (const auto& entry : store.spilled) platform::delete_file(entry.second);
}

}  // namespace quor::patch
