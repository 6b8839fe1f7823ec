#pragma once
// zstd frames for fixtures, as the publisher would write them or as a hostile service might.
#include <cstdint>
#include <string>

namespace quor::test {

// One frame that states its content size (throws std::runtime_error on a zstd error).
std::string zstd_compress(const std::string& raw, int level = 3);

// One frame of `raw` made against `reference` (zstd's prefix with long-distance matching, as
// `zstd --patch-from` makes it).
std::string zstd_compress_against(const std::string& raw, const std::string& reference);

// `mebibytes` MiB of zero bytes in one frame that does not state its size: a decoder learns how
// large it is only by decoding it.
std::string zstd_zeros_without_size(std::uint64_t mebibytes);

}  // namespace quor::test
