#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace quor::patch {

// One-shot decompression into a buffer of exactly `raw_size` bytes. False when the decoder reports
// an error or the content is not exactly `raw_size` bytes long. Throws std::bad_alloc when the
// buffer cannot be had, which is no verdict on the data.
bool zstd_decompress_exact(std::string_view compressed, std::uint64_t raw_size, std::string& out);

}  // namespace quor::patch
