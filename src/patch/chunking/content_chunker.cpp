#include "patch/chunking/content_chunker.h"

#include <algorithm>
#include <array>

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

// Where the looser mask takes over. FastCDC puts it at the average, which, with the first bytes
// of every chunk skipped, makes chunks come out about a fifth larger than the average on
// average. Halfway between the minimum and the average they come out as large as the average
// for a minimum of a quarter of it (the default), a little smaller for a smaller minimum and a
// little larger for a larger one; and smaller chunks cost an update fewer bytes around each
// change.
std::size_t normal_size(const ChunkingParameters& p) {
  return (std::size_t{p.min_size} + p.avg_size) / 2;
}

// The gear table with every entry shifted one bit left.
const std::array<std::uint64_t, 256>& shifted_gear_table() {
  static const std::array<std::uint64_t, 256> shifted = [] {
    std::array<std::uint64_t, 256> table{};
    for (std::size_t b = 0; b < table.size(); ++b) table[b] = kGearTable[b] << 1;
    return table;
  }();
  return shifted;
}

// Rolls the hash over data[i..end): the length of the chunk that ends at the first byte after
// which the hash has none of `mask`'s bits set, or 0 when no byte there ends one (`i` and `hash`
// then stand at `end`, for the next mask to go on from).
//
// FastCDC 2020's rolling two bytes: a step takes one byte through the table shifted one bit left,
// which leaves the hash shifted one bit left too, tested with the mask shifted alike, then the
// next byte through the table itself, which completes the hash. The cuts are those of a loop
// that takes a byte at a time, at about half the steps.
std::size_t roll(const std::uint8_t* data, std::size_t& at, std::size_t end,
                 std::uint64_t& rolled, std::uint64_t mask) {
  const std::uint64_t* const gear = kGearTable.data();
  const std::uint64_t* const shifted = shifted_gear_table().data();
  const std::uint64_t mask_shifted = mask << 1;  // the mask's bits lie below bit 48
  // Locals, not the references: the bytes may alias them, which would make every step store them.
  std::uint64_t hash = rolled;
  std::size_t i = at;
  std::size_t cut = 0;
  for (; i + 2 <= end; i += 2) {
    hash = (hash << 2) + shifted[data[i]];
    if ((hash & mask_shifted) == 0) {
      cut = i + 1;
      break;
    }
    hash += gear[data[i + 1]];
    if ((hash & mask) == 0) {
      cut = i + 2;
      break;
    }
  }
  if (cut == 0 && i < end) {
    hash = (hash << 1) + gear[data[i]];
    ++i;
    if ((hash & mask) == 0) cut = i;
  }
  rolled = hash;
  at = i;
  return cut;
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
  // Normalised chunking: a cut needs one zero bit more than the average's before the normal size,
  // and one fewer from it on, which gathers the sizes around the average.
  const int bits = average_bits(p.avg_size);
  const std::uint64_t strict = mask_with_bits(bits + 1);
  const std::uint64_t loose = mask_with_bits(bits - 1);
  const std::size_t center = std::min<std::size_t>(end, normal_size(p));
  std::uint64_t hash = 0;
  std::size_t i = p.min_size;
  if (const std::size_t cut = roll(data, i, center, hash, strict)) return cut;
  if (const std::size_t cut = roll(data, i, end, hash, loose)) return cut;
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
