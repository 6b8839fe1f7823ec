#pragma once
// Deterministic zstd compression: one thread, no dictionary, the content size in the frame, so
// the same input and level always give the same bytes.
#include <zstd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quor::publish {

class ZstdCompressor {
 public:
  explicit ZstdCompressor(int level);
  // Not thread-safe: one compressor per thread.
  std::string compress(std::string_view raw);
  // A frame of `raw` made against `reference` (zstd's prefix with long-distance matching and a
  // window over both, as `zstd --patch-from` makes it): only a decoder given the same reference
  // can read it, and what the two share costs next to nothing.
  std::string compress_against(std::string_view raw, std::string_view reference);

 private:
  void start_frame();
  std::string finish_frame(std::string_view raw);

  int level_;
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context_;
};

// True when `compressed` is zstd data that decompresses to exactly `raw`.
bool zstd_decompresses_to(std::string_view compressed, std::string_view raw);

}  // namespace quor::publish
