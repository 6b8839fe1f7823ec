#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace quor::patch {

// One-shot decompression into a buffer of exactly `raw_size` bytes. False when the decoder reports
// an error or the content is not exactly `raw_size` bytes long. Throws std::bad_alloc when the
// buffer cannot be had, which is no verdict on the data.
bool zstd_decompress_exact(std::string_view compressed, std::uint64_t raw_size, std::string& out);

// The same into the first `raw_size` bytes of `buffer`, which only grows: a worker that
// decompresses chunk after chunk keeps one buffer and never touches fresh memory again. On
// failure those bytes hold whatever the decoder left.
bool zstd_decompress_into(std::string_view compressed, std::uint64_t raw_size,
                          std::string& buffer);

// One-shot decompression of a frame made against `reference` -- the compressor took those bytes
// as if they came right before the content (zstd's prefix, as `zstd --patch-from` uses it) --
// into exactly `raw_size` bytes, by the same rules as zstd_decompress_exact. The reference is
// read, never copied: the memory is the reference, the frame and the result.
bool zstd_decompress_against(std::string_view compressed, std::string_view reference,
                             std::uint64_t raw_size, std::string& out);

}  // namespace quor::patch
