#include "patch/chunking/content_chunker.h"

#include <algorithm>

#include "patch/chunking/gear_table.h"

namespace quor::patch {
namespace {

// The hash's bit k depends on the last k + 1 bytes only, so the mask's bits lie in 16..47: a cut
// always depends on a window of 48 bytes, and the bits are spread over it evenly.
constexpr int kMaskTopBit = 47;
constexpr int kMaskSpan = 32;

std::uint64_t mask_with_bits(int bits) {
  std::uint64_t mask = 0;
  for (int j = 0; j < bits; ++j) mask |= std::uint64_t{1} << (kMaskTopBit - (j * kMaskSpan) / bits);
  return mask;
}

// log2 of the average, to the nearest whole number.
int average_bits(std::uint32_t average) {
  int bits = 0;
  while ((std::uint64_t{2} << bits) <= average) ++bits;
  // Between 2^bits and 2^(bits+1): rounds up from 2^(bits + 0.5) on.
  const std::uint64_t square = static_cast<std::uint64_t>(average) * average;
  if (square >= (std::uint64_t{1} << (2 * bits + 1))) ++bits;
  return bits;
}

}  // namespace

std::string chunking_parameters_problem(const ChunkingParameters& p) {
  if (p.min_size < kMinChunkMinimum) return "the minimum chunk size must be at least 64 bytes";
  if (p.avg_size < kMinChunkAverage || p.avg_size > kMaxChunkAverage) {
    return "the average chunk size must be 256 bytes to 16 MiB";
  }
  if (p.max_size > kMaxChunkMaximum) return "the maximum chunk size must be at most 64 MiB";
  if (!(p.min_size < p.avg_size && p.avg_size < p.max_size)) {
    return "the chunk sizes must grow from minimum to average to maximum";
  }
  return {};
}

std::size_t next_chunk_length(const std::uint8_t* data, std::size_t available, bool at_end,
                              const ChunkingParameters& p) {
  const std::size_t end = std::min<std::size_t>(available, p.max_size);
  // Whether a cut falls at a byte depends on the bytes before it alone, so a cut found among the
  // bytes available is final; past them only more bytes (or the file's end) can tell.
  const std::size_t unknown = at_end || available >= p.max_size ? end : 0;
  if (end <= p.min_size) return unknown;
  // Normalised chunking: before the average a cut needs one more zero bit, from it on one fewer,
  // which gathers the sizes around the average.
  const int bits = average_bits(p.avg_size);
  const std::uint64_t strict = mask_with_bits(bits + 1);
  const std::uint64_t loose = mask_with_bits(bits - 1);
  const std::size_t center = std::min<std::size_t>(end, p.avg_size);
  std::uint64_t hash = 0;
  std::size_t i = p.min_size;
  for (; i < center; ++i) {
    hash = (hash << 1) + kGearTable[data[i]];
    if ((hash & strict) == 0) return i + 1;
  }
  for (; i < end; ++i) {
    hash = (hash << 1) + kGearTable[data[i]];
    if ((hash & loose) == 0) return i + 1;
  }
  return unknown;
}

bool cut_stream(const std::function<long long(char*, std::size_t)>& read,
                const ChunkingParameters& parameters,
                const std::function<void(std::string_view)>& take, const std::atomic<bool>* stop) {
  constexpr std::size_t kReadBlock = 1 << 20;
  std::string buffer;
  std::size_t start = 0;
  bool at_end = false;
  while (stop == nullptr || !stop->load()) {
    if (start > 0 && start >= buffer.size() / 2) {
      buffer.erase(0, start);
      start = 0;
    }
    while (!at_end && buffer.size() - start < parameters.max_size) {
      const std::size_t at = buffer.size();
      buffer.resize(at + kReadBlock);
      const long long got = read(buffer.data() + at, kReadBlock);
      if (got < 0) return false;
      buffer.resize(at + static_cast<std::size_t>(got));
      at_end = static_cast<std::size_t>(got) < kReadBlock;
    }
    const std::size_t available = buffer.size() - start;
    if (available == 0) break;
    const std::size_t length = next_chunk_length(
        reinterpret_cast<const std::uint8_t*>(buffer.data()) + start, available, at_end, parameters);
    take(std::string_view(buffer).substr(start, length));
    start += length;
  }
  return true;
}

std::vector<std::size_t> chunk_lengths(const std::uint8_t* data, std::size_t size,
                                       const ChunkingParameters& parameters) {
  std::vector<std::size_t> lengths;
  for (std::size_t offset = 0; offset < size;) {
    const std::size_t length = next_chunk_length(data + offset, size - offset, true, parameters);
    lengths.push_back(length);
    offset += length;
  }
  return lengths;
}

}  // namespace quor::patch
