#pragma once
// Content-defined chunks: FastCDC as its 2020 paper gives it (a gear hash rolled over the bytes two
// at a time, the first `min_size` bytes of a chunk skipped, normalised chunking with a stricter
// mask before the normal size and a looser one after it), the normal size halfway between the
// minimum and the average so that chunks come out as large as the average on average. Where a file is cut depends only on its bytes and
// the three sizes, so a few bytes inserted into a file move the cuts near them only, and the
// chunks behind are the chunks of the old file again. The publisher cuts releases this way; the
// launcher cuts the bytes it already has the same way to find chunks it need not download.
#include <cstddef>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quor::patch {

// The manifest's name for this way of cutting: FastCDC 2020 with this chunker's gear table
// (gear_table.cpp), masks and normal size (content_chunker.cpp). Another table, other masks or
// another normal size cut elsewhere, so they need another name: the first form,
// "quor-fastcdc-2020", took the average for the normal size, and a tree that names it is reused
// from as a tree of fixed chunks is, at the same offsets.
inline constexpr const char* kContentChunkingMethod = "quor-fastcdc-2020-v2";

struct ChunkingParameters {
  std::uint32_t min_size = 0;
  std::uint32_t avg_size = 0;
  std::uint32_t max_size = 0;
};

// The limits of the sizes: a minimum of at least 64 bytes, an average of 256 bytes to 16 MiB
// between them, a maximum of at most 64 MiB (the largest chunk a launcher takes).
constexpr std::uint32_t kMinChunkMinimum = 64;
constexpr std::uint32_t kMinChunkAverage = 256;
constexpr std::uint32_t kMaxChunkAverage = 16u << 20;
constexpr std::uint32_t kMaxChunkMaximum = 64u << 20;

// Empty when the sizes can be used; otherwise what is wrong with them, as a sentence.
std::string chunking_parameters_problem(const ChunkingParameters& parameters);

// The length of the chunk that starts at `data`: 1 to max_size bytes, or all `available` bytes
// when `at_end` says they are the rest of the file and hold no cut. `available` bytes follow from
// `data`; 0 means that they do not decide it (fewer than max_size and not the end): give more.
std::size_t next_chunk_length(const std::uint8_t* data, std::size_t available, bool at_end,
                              const ChunkingParameters& parameters);

// Cuts a file read from start to end: `read` puts up to n bytes at the address it is given and
// returns how many (fewer only at the end), or -1 on a read error; `take` is given each chunk in
// order. At most one largest chunk and one read block are held. Stops early when `stop` is set;
// false when a read failed (the chunks before it were given).
bool cut_stream(const std::function<long long(char*, std::size_t)>& read,
                const ChunkingParameters& parameters,
                const std::function<void(std::string_view)>& take,
                const std::atomic<bool>* stop = nullptr);

// The lengths of the chunks of a whole file held in memory, in order.
std::vector<std::size_t> chunk_lengths(const std::uint8_t* data, std::size_t size,
                                       const ChunkingParameters& parameters);

}  // namespace quor::patch
