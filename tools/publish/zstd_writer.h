#pragma once
// Deterministic zstd compression: one thread, no dictionary, the content size in the frame, so
// the same input and level always give the same bytes.
#include <zstd.h>

#include <memory>
#include <string>
#include <string_view>

namespace quor::publish {

class ZstdCompressor {
 public:
  explicit ZstdCompressor(int level);
  // Not thread-safe: one compressor per thread.
  std::string compress(std::string_view raw);

 private:
  int level_;
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context_;
};

// True when `compressed` is zstd data that decompresses to exactly `raw`.
bool zstd_decompresses_to(std::string_view compressed, std::string_view raw);

}  // namespace quor::publish
