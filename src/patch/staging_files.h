#pragma once
// The staging files of one repair while they fill. Each is created at its final size on first use
// and filled at its chunks' offsets by whichever thread holds a checked chunk: a download worker,
// or the run's thread reusing old content. Its digest is taken in file order as its contiguous
// prefix completes: the thread that writes the next slot to hash hashes it from memory, then goes
// on with the later slots other threads have already written (reading those back while they are
// still cached), so no finished file is read whole again. A failure is kept with its file and
// reported when the apply reaches that file, in plan order.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "patch/repair_steps.h"
#include "patch/sha256.h"

namespace quor::patch {

struct StagingFile {
  std::mutex lock;  // guards every member below
  bool created = false;
  std::vector<std::uint8_t> written;  // one flag per slot (chunk of the file)
  std::size_t slots_written = 0;
  std::size_t slots_hashed = 0;  // the hashed prefix
  bool hashing = false;          // a thread is extending the hashed prefix
  bool spoiled = false;          // a slot got bytes of another length
  // Touched only by the thread extending the prefix (the one that set `hashing`), lock or not.
  Sha256Stream stream;
  bool read_back_failed = false;
  std::string digest;   // of the whole file, once every slot is hashed; "" when spoiled
  std::string failure;  // the first write failure's message
};

struct StagingFiles {
  const RepairPlan* plan = nullptr;
  std::unique_ptr<StagingFile[]> files;  // one per planned file, in plan order
};

void prepare_staging(StagingFiles& staging, const RepairPlan& plan);

// Writes a chunk whose bytes were checked against its digest to each of its places. Any thread.
void write_chunk_places(StagingFiles& staging, const PlannedChunk& chunk, const std::string& bytes);

// The rest of one file's staging once every writer has ended: creates a file that has no chunk,
// then syncs it. Any thread, once per file. False after a write failure or when the sync failed
// (the file's failure then says which).
bool sync_staging_file(StagingFiles& staging, std::size_t index);

}  // namespace quor::patch
