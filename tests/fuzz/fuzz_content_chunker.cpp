// The content-defined chunker's cuts, for any bytes and any sizes within their limits: every byte
// lies in exactly one chunk, every chunk but the last is min_size to max_size bytes long (the last
// at most max_size), and a file fed in pieces of any size is cut as the whole file is.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "harness.h"
#include "patch/chunking/content_chunker.h"

namespace {

using quor::patch::ChunkingParameters;

// Sizes from the input's first bytes, kept small so that inputs hold many chunks; sizes outside
// the limits must be refused.
ChunkingParameters parameters_from(const std::uint8_t* data) {
  ChunkingParameters p;
  p.min_size = 32 + data[0] * 4u;
  p.avg_size = p.min_size + 1 + data[1] * 16u;
  p.max_size = p.avg_size + 1 + data[2] * 64u;
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quor::fuzz::require;
  if (size < 4) return 0;
  const ChunkingParameters p = parameters_from(data);
  const std::size_t window = 1 + data[3] * 37u;
  data += 4;
  size -= 4;
  if (!quor::patch::chunking_parameters_problem(p).empty()) {
    require(p.min_size < quor::patch::kMinChunkMinimum || p.avg_size < quor::patch::kMinChunkAverage,
            "only sizes outside the limits are refused");
    return 0;
  }
  const std::vector<std::size_t> whole = quor::patch::chunk_lengths(data, size, p);
  std::size_t total = 0;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    require(whole[i] >= 1 && whole[i] <= p.max_size, "a chunk is 1 to max_size bytes");
    require(i + 1 == whole.size() || whole[i] >= p.min_size, "only the last chunk is short");
    total += whole[i];
  }
  require(total == size, "every byte is in exactly one chunk");

  std::vector<std::size_t> pieces;
  std::size_t start = 0;
  std::size_t have = 0;
  while (start < size) {
    have = std::min(size - start, std::max(have, window));
    const bool at_end = start + have == size;
    const std::size_t length = quor::patch::next_chunk_length(data + start, have, at_end, p);
    if (length == 0) {
      require(!at_end && have < p.max_size, "more bytes are asked for only when they may matter");
      have += window;
      continue;
    }
    require(length <= have, "a cut lies within the bytes given");
    pieces.push_back(length);
    start += length;
    have -= length;
  }
  require(pieces == whole, "a file fed in pieces is cut as the whole file");
  return 0;
}
