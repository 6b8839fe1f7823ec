#include "patch/zstd_codec.h"

#include <zstd.h>

#include <limits>
#include <memory>
#include <new>

namespace quor::patch {
namespace {

// Whether a frame may fill exactly `raw_size` bytes, as far as its header says. The caller's size
// is the cap: a frame that announces more is refused before any buffer of its announced size
// could be asked for. So is a lone frame that announces less, so that a signed document naming a
// huge size costs no memory while the object served says otherwise; only further frames could
// make up the rest. A frame without a size is bounded by the buffer.
bool may_fill(std::string_view compressed, std::uint64_t raw_size) {
  if (compressed.empty()) return false;
  if (raw_size > std::numeric_limits<std::size_t>::max()) return false;
  const unsigned long long announced =
      ZSTD_getFrameContentSize(compressed.data(), compressed.size());
  if (announced == ZSTD_CONTENTSIZE_ERROR) return false;
  if (announced != ZSTD_CONTENTSIZE_UNKNOWN) {
    if (announced > raw_size) return false;
    if (announced < raw_size &&
        ZSTD_findFrameCompressedSize(compressed.data(), compressed.size()) == compressed.size()) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool zstd_decompress_into(std::string_view compressed, std::uint64_t raw_size,
                          std::string& buffer) {
  if (!may_fill(compressed, raw_size)) return false;

  // An allocation failure propagates as std::bad_alloc: it says nothing about the data.
  const auto size = static_cast<std::size_t>(raw_size);
  if (buffer.size() < size) buffer.resize(size);
  const std::size_t written =
      ZSTD_decompress(buffer.data(), size, compressed.data(), compressed.size());
  return !ZSTD_isError(written) && written == size;
}

bool zstd_decompress_exact(std::string_view compressed, std::uint64_t raw_size, std::string& out) {
  std::string buffer;
  if (!zstd_decompress_into(compressed, raw_size, buffer)) return false;
  buffer.resize(static_cast<std::size_t>(raw_size));
  out.swap(buffer);
  return true;
}

bool zstd_decompress_against(std::string_view compressed, std::string_view reference,
                             std::uint64_t raw_size, std::string& out) {
  if (!may_fill(compressed, raw_size)) return false;
  const std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context(ZSTD_createDCtx(),
                                                                     &ZSTD_freeDCtx);
  if (!context) throw std::bad_alloc();
  // The frame's window spans the reference and the content. Decoding in one call into a flat
  // buffer keeps no window of its own, so the largest window zstd can address costs nothing.
  const ZSTD_bounds window = ZSTD_dParam_getBounds(ZSTD_d_windowLogMax);
  if (ZSTD_isError(window.error) ||
      ZSTD_isError(ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, window.upperBound)) ||
      ZSTD_isError(ZSTD_DCtx_refPrefix(context.get(), reference.data(), reference.size()))) {
    return false;
  }
  const auto size = static_cast<std::size_t>(raw_size);
  std::string buffer(size, '\0');
  const std::size_t written = ZSTD_decompressDCtx(context.get(), buffer.data(), size,
                                                  compressed.data(), compressed.size());
  if (ZSTD_isError(written) || written != size) return false;
  out.swap(buffer);
  return true;
}

}  // namespace quor::patch
