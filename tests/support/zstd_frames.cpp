/*
 * Builds zstd frames in memory, in one call when the whole input is at hand, or streamed when the
 * frame must not state its size.
 */
#include "support/zstd_frames.h"

#include <zstd.h>

#include <memory>
#include <stdexcept>

namespace quor::test {

std::string zstd_compress(const std::string& raw, int level) {
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  const std::size_t size = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), level);
  if (ZSTD_isError(size)) throw std::runtime_error("zstd compression failed");
  out.resize(size);
  return out;
}

std::string zstd_compress_against(const std::string& raw, const std::string& reference) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(), ZSTD_freeCCtx);
  ZSTD_CCtx* c = context.get();
  // A window log of 27 lets matches reach back 2^27 bytes (128 MiB). The prefix is referenced, not
  // copied, and serves the next frame only, so `reference` must stay alive until ZSTD_compress2
  // returns.
  if (ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, 27)) ||
      ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1)) ||
      ZSTD_isError(ZSTD_CCtx_refPrefix(c, reference.data(), reference.size()))) {
    throw std::runtime_error("zstd compression failed");
  }
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  const std::size_t size = ZSTD_compress2(c, out.data(), out.size(), raw.data(), raw.size());
  if (ZSTD_isError(size)) throw std::runtime_error("zstd compression failed");
  out.resize(size);
  return out;
}

std::string zstd_zeros_without_size(std::uint64_t mebibytes) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(), ZSTD_freeCCtx);
  std::string out;
  std::string buffer(ZSTD_CStreamOutSize(), '\0');
  const auto feed = [&](ZSTD_inBuffer in, ZSTD_EndDirective mode) {
    std::size_t left = 0;
    do {
      ZSTD_outBuffer o{buffer.data(), buffer.size(), 0};
      left = ZSTD_compressStream2(context.get(), &o, &in, mode);
      if (ZSTD_isError(left)) throw std::runtime_error("zstd compression failed");
      out.append(buffer.data(), o.pos);
    } while (mode == ZSTD_e_end ? left != 0 : in.pos < in.size);
  };
  const std::string block(1024 * 1024, '\0');
  // Starting with ZSTD_e_continue keeps the total unknown when the header is written; a first call
  // with ZSTD_e_end would record the size.
  for (std::uint64_t i = 0; i < mebibytes; ++i) {
    feed(ZSTD_inBuffer{block.data(), block.size(), 0}, ZSTD_e_continue);
  }
  feed(ZSTD_inBuffer{nullptr, 0, 0}, ZSTD_e_end);
  return out;
}

}  // namespace quor::test
