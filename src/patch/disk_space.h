#pragma once
// What files take on a disk, and how a shortfall is told: for the repair's check before its first
// download and for a move of the game to another disk.
#include <cstdint>
#include <string>

namespace quor::patch {

// File systems hand out space in blocks; a file's last block is taken whole.
inline constexpr std::uint64_t kDiskBlock = 4096;

// The space a file of `size` bytes takes: its size rounded up to whole blocks.
std::uint64_t in_whole_blocks(std::uint64_t size);

// "4.8 GiB needed, 1.2 GiB free": more decimals only where one would not show that the two
// differ.
std::string needed_and_free(std::uint64_t needed, std::uint64_t free);

}  // namespace quor::patch
