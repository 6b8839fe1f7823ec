// The content-defined chunker's cuts, for any bytes and any sizes within their limits: every byte
// lies in exactly one chunk, every chunk but the last is min_size to max_size bytes long (the last
// at most max_size), and a file fed in pieces of any size is cut as the whole file is.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "harness.h"
#include "patch/chunking/content_chunker.h"

namespace {

using quor::fuzz::require;
using quor::patch::ChunkingParameters;

// Sizes from the input's first bytes, kept small so that inputs hold many chunks; sizes outside
// the limits must be refused.
ChunkingParameters parameters_from(const std::uint8_t* data) {
  ChunkingParameters p;
  p.min_size = 32 + data[0];
  p.avg_size = p.min_size + 1 + data[1] * 4u;
  p.max_size = p.avg_size + 1 + data[2] * 16u;
  return p;
}

// Only the first bytes are cut: with the sizes above they hold a few of the largest chunks or
// dozens of average ones, and an input costs no more than that.
constexpr std::size_t kMaxCutBytes = 16384;

// A file fed in pieces: the chunk that starts at `data`, `length` bytes long by the whole file's
// cut with `left` bytes to the file's end, must come out of any `have` of those bytes, 1 to `left`:
// not decided (0) before its end, and the same length from it on. A cut depends on the bytes
// before it alone, so the lengths where an error could hide are the chunk's own end, the sizes
// where the chunker changes its rule (the minimum, the normal size, the maximum), the file's end
// and the input's own piece size; each is tried with the length one short of it. Trying every
// `have` would make an input cost the square of its chunks' sizes.
void check_pieces(const std::uint8_t* data, std::size_t length, std::size_t left,
                  std::size_t window, const ChunkingParameters& p) {
  const std::size_t normal = (std::size_t{p.min_size} + p.avg_size) / 2;
  const std::size_t edges[] = {length, p.min_size, normal, p.max_size, left, window};
  std::vector<std::size_t> haves;
  for (const std::size_t edge : edges) {
    for (const std::size_t near : {edge - 1, edge}) {
      haves.push_back(std::clamp<std::size_t>(near, 1, left));
    }
  }
  std::sort(haves.begin(), haves.end());
  haves.erase(std::unique(haves.begin(), haves.end()), haves.end());
  for (const std::size_t have : haves) {
    const bool at_end = have == left;
    const std::size_t cut = quor::patch::next_chunk_length(data, have, at_end, p);
    if (have < length) {
      require(cut == 0, "a chunk is not decided before its end");
      require(!at_end && have < p.max_size, "more bytes are asked for only when they may matter");
    } else {
      require(cut == length, "a file fed in pieces is cut as the whole file");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const ChunkingParameters p = parameters_from(data);
  const std::size_t window = 1 + data[3] * 5u;
  data += 4;
  size = std::min(size - 4, kMaxCutBytes);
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
    check_pieces(data + total, whole[i], size - total, window, p);
    total += whole[i];
  }
  require(total == size, "every byte is in exactly one chunk");
  return 0;
}
