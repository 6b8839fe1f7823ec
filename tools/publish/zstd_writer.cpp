/*
 * Compresses byte strings into single zstd frames on one reused context and checks frames by
 * decompressing them. Both compression methods run start_frame, then finish_frame;
 * compress_against sets its window and reference in between, because the reset would discard them
 * if it came later. Failed zstd calls during compression throw PublishError, while the checking
 * function returns false.
 */
#include "zstd_writer.h"

#include "publish.h"

namespace quor::publish {
namespace {

void check(std::size_t code) {
  if (ZSTD_isError(code)) throw PublishError(std::string("zstd: ") + ZSTD_getErrorName(code));
}

}  // namespace

ZstdCompressor::ZstdCompressor(int level)
    : level_(level), context_(ZSTD_createCCtx(), &ZSTD_freeCCtx) {
  if (!context_) throw PublishError("zstd: cannot create a compression context");
}

void ZstdCompressor::start_frame() {
  ZSTD_CCtx* context = context_.get();
  // Clears the previous call's window, long-distance and prefix settings, which would otherwise
  // carry over into this frame.
  check(ZSTD_CCtx_reset(context, ZSTD_reset_session_and_parameters));
  check(ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level_));
  check(ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 1));
  check(ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1));
}

std::string ZstdCompressor::finish_frame(std::string_view raw) {
  ZSTD_CCtx* context = context_.get();
  // Sized for the worst case, so incompressible input still fits; the excess is cut off below.
  std::string compressed(ZSTD_compressBound(raw.size()), '\0');
  const std::size_t length =
      ZSTD_compress2(context, compressed.data(), compressed.size(), raw.data(), raw.size());
  check(length);
  compressed.resize(length);
  return compressed;
}

std::string ZstdCompressor::compress(std::string_view raw) {
  start_frame();
  return finish_frame(raw);
}

std::string ZstdCompressor::compress_against(std::string_view raw, std::string_view reference) {
  start_frame();
  ZSTD_CCtx* context = context_.get();
  // A match may reach from the end of the content back to the start of the reference.
  const ZSTD_bounds bounds = ZSTD_cParam_getBounds(ZSTD_c_windowLog);
  check(bounds.error);
  // Picks the smallest allowed power of two covering both inputs: 3 MiB plus 2 MiB gives 23 (8
  // MiB), as 22 is only 4 MiB. Larger sums stop at the upper bound.
  int window_log = bounds.lowerBound;
  while (window_log < bounds.upperBound &&
         (std::uint64_t{1} << window_log) < std::uint64_t{reference.size()} + raw.size()) {
    ++window_log;
  }
  check(ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, window_log));
  check(ZSTD_CCtx_setParameter(context, ZSTD_c_enableLongDistanceMatching, 1));
  // The prefix is referenced, not copied, and serves one frame only, so `reference` must stay
  // alive until finish_frame returns.
  check(ZSTD_CCtx_refPrefix(context, reference.data(), reference.size()));
  return finish_frame(raw);
}

bool zstd_decompresses_to(std::string_view compressed, std::string_view raw) {
  // A missing size or bad header yields a huge sentinel value, which fails the comparison before
  // anything is allocated.
  const unsigned long long announced = ZSTD_getFrameContentSize(compressed.data(), compressed.size());
  if (announced != raw.size()) return false;
  std::string decompressed(raw.size(), '\0');
  const std::size_t length = ZSTD_decompress(decompressed.data(), decompressed.size(),
                                             compressed.data(), compressed.size());
  return !ZSTD_isError(length) && length == raw.size() && decompressed == raw;
}

}  // namespace quor::publish
