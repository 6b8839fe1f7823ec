// One-shot zstd decompression into the size a signed document announces. The first four input
// bytes (little-endian, taken modulo 1 MiB + 1) are that size, the rest is the frame as served.
// Success means exactly that many bytes, the same ones the streaming decoder makes of the frame;
// failure leaves the output alone; a frame that announces more than the size never succeeds and
// never gets a buffer of its own size.
#include <zstd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "harness.h"
#include "patch/zstd_codec.h"

namespace {

// The callers cap the size at 64 or 256 MiB; the frame logic is the same at any size.
constexpr std::uint64_t kLargestSize = 1024 * 1024;

// What the streaming decoder makes of every frame in `compressed`, up to `limit` + 1 bytes; none
// when it reports an error or the input ends inside a frame.
bool stream_decode(std::string_view compressed, std::uint64_t limit, std::string& out) {
  const std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> stream(ZSTD_createDStream(),
                                                                         ZSTD_freeDStream);
  if (!stream) return false;
  out.assign(static_cast<std::size_t>(limit) + 1, '\0');
  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  ZSTD_outBuffer sink{out.data(), out.size(), 0};
  std::size_t hint = 1;
  for (;;) {
    const std::size_t before = in.pos + sink.pos;
    hint = ZSTD_decompressStream(stream.get(), &sink, &in);
    if (ZSTD_isError(hint)) return false;
    if (in.pos + sink.pos == before || sink.pos == sink.size) break;
  }
  out.resize(sink.pos);
  return hint == 0 && in.pos == in.size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quor::fuzz::require;
  if (size < 4) return 0;
  const std::uint64_t announced_word = static_cast<std::uint64_t>(data[0]) |
                                       static_cast<std::uint64_t>(data[1]) << 8 |
                                       static_cast<std::uint64_t>(data[2]) << 16 |
                                       static_cast<std::uint64_t>(data[3]) << 24;
  const std::uint64_t raw_size = announced_word % (kLargestSize + 1);
  const std::string_view frame(reinterpret_cast<const char*>(data + 4), size - 4);

  std::string out = "untouched";
  if (!quor::patch::zstd_decompress_exact(frame, raw_size, out)) {
    require(out == "untouched", "a failed decompression leaves the output alone");
    return 0;
  }
  require(out.size() == raw_size, "success means exactly the announced size");
  const unsigned long long frame_size = ZSTD_getFrameContentSize(frame.data(), frame.size());
  require(frame_size == ZSTD_CONTENTSIZE_UNKNOWN || frame_size <= raw_size,
          "a frame that announces more than the size never succeeds");
  std::string streamed;
  if (stream_decode(frame, raw_size, streamed)) {
    require(streamed == out, "the bytes are what the streaming decoder makes of the frame");
  }
  return 0;
}
