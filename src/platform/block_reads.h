#pragma once
// The block loop of read_file_blocks(), shared by both editions' platform files; never included
// outside src/platform.
#include <cstddef>
#include <functional>
#include <vector>

namespace quor::platform {

// Hands `on_block` full blocks of `block_size` bytes but the last, so callers see the same block
// boundaries on every run. `read_full(buffer, length)` reads until `length` bytes are in or the
// end of the file and returns the count, or -1 on an error. False on a read error or when
// `on_block` says stop.
template <typename ReadFull>
bool read_in_blocks(std::size_t block_size, ReadFull read_full,
                    const std::function<bool(const unsigned char*, std::size_t)>& on_block) {
  std::vector<unsigned char> block(block_size);
  for (;;) {
    const long long got = read_full(block.data(), block.size());
    if (got < 0) return false;
    if (got == 0) return true;
    if (!on_block(block.data(), static_cast<std::size_t>(got))) return false;
    if (static_cast<std::size_t>(got) < block.size()) return true;
  }
}

}  // namespace quor::platform
