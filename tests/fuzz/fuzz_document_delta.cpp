// A list as a delta from the list a launcher holds: the release's offer of deltas, and a served
// delta frame decoded against the held text.
//
// The first input byte chooses. Even: the rest is a release descriptor, and every delta read from
// its "verify_deltas" is well formed (digests of 64 lower-case hex digits, an address, a size from
// 1 to the largest compressed list), the one offered from a text is the first of them from it,
// and nothing escapes. Odd: then four bytes (little-endian, modulo 1 MiB + 1) are the list's size,
// two more the held text's length (modulo what is left), then the held text, then the frame as
// served. Success means exactly that many bytes, the same ones zstd's streaming decoder makes of
// the frame against the same text; failure leaves the output alone.
#include <zstd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "harness.h"
#include "patch/sha256.h"
#include "patch/verify/document_delta.h"
#include "patch/verify/file_list.h"
#include "patch/zstd_codec.h"

namespace {

using quor::fuzz::require;
namespace patch = quor::patch;

// The callers cap the size at 64 or 256 MiB; the frame logic is the same at any size.
constexpr std::uint64_t kLargestSize = 1024 * 1024;
constexpr std::uint64_t kListSize = 100000;

std::uint64_t little_endian(const std::uint8_t* data, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | data[i];
  return value;
}

// What the streaming decoder makes of `compressed` against `reference`, up to `limit` + 1 bytes;
// none when it reports an error or the input ends inside the frame.
bool stream_decode(std::string_view compressed, std::string_view reference, std::uint64_t limit,
                   std::string& out) {
  const std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> stream(ZSTD_createDCtx(),
                                                                   ZSTD_freeDCtx);
  if (!stream) return false;
  const ZSTD_bounds window = ZSTD_dParam_getBounds(ZSTD_d_windowLogMax);
  if (ZSTD_isError(ZSTD_DCtx_setParameter(stream.get(), ZSTD_d_windowLogMax, window.upperBound)) ||
      ZSTD_isError(ZSTD_DCtx_refPrefix(stream.get(), reference.data(), reference.size()))) {
    return false;
  }
  out.assign(static_cast<std::size_t>(limit) + 1, '\0');
  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  ZSTD_outBuffer sink{out.data(), out.size(), 0};
  std::size_t hint = 1;
  for (;;) {
    const std::size_t before = in.pos + sink.pos;
    hint = ZSTD_decompressStream(stream.get(), &sink, &in);
    if (ZSTD_isError(hint)) return false;
    // A prefix serves one frame only: the decoder is done when the first frame is.
    if (hint == 0 || in.pos + sink.pos == before || sink.pos == sink.size) break;
  }
  out.resize(sink.pos);
  return hint == 0 && in.pos == in.size;
}

void check_offer(std::string_view text) {
  quor::Json release;
  std::string error;
  if (!quor::parse_json(std::string(text), release, error)) return;
  const std::vector<patch::DocumentDelta> offered =
      patch::offered_deltas(release, "verify_deltas", kListSize);
  for (const patch::DocumentDelta& delta : offered) {
    require(patch::is_sha256_text(delta.from) && patch::is_sha256_text(delta.sha256),
            "an offered delta has the digests of a delta");
    require(!delta.url.empty(), "an offered delta has an address");
    require(delta.size >= 1 && delta.size <= patch::compressed_document_limit(kListSize),
            "an offered delta is no larger than the whole compressed list may be");
    const std::optional<patch::DocumentDelta> first =
        patch::offered_delta(release, "verify_deltas", delta.from, kListSize);
    require(first.has_value(), "a delta offered from a text is found from that text");
    for (const patch::DocumentDelta& earlier : offered) {
      if (earlier.from != delta.from) continue;
      require(first->url == earlier.url && first->sha256 == earlier.sha256,
              "the delta found from a text is the first one from it");
      break;
    }
  }
  require(!patch::offered_delta(release, "verify_deltas", std::string(64, 'g'), kListSize),
          "no delta is from a text that is no digest");
}

void check_frame(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return;
  const std::uint64_t raw_size = little_endian(data, 4) % (kLargestSize + 1);
  const std::size_t rest = size - 6;
  const std::size_t held_size =
      rest == 0 ? 0 : static_cast<std::size_t>(little_endian(data + 4, 2) % (rest + 1));
  const std::string_view held(reinterpret_cast<const char*>(data + 6), held_size);
  const std::string_view frame(reinterpret_cast<const char*>(data + 6 + held_size),
                               rest - held_size);

  std::string out = "untouched";
  if (!patch::zstd_decompress_against(frame, held, raw_size, out)) {
    require(out == "untouched", "a failed decoding leaves the output alone");
    return;
  }
  require(out.size() == raw_size, "success means exactly the list's size");
  const unsigned long long frame_size = ZSTD_getFrameContentSize(frame.data(), frame.size());
  require(frame_size == ZSTD_CONTENTSIZE_UNKNOWN || frame_size <= raw_size,
          "a frame that announces more than the size never succeeds");
  std::string streamed;
  if (stream_decode(frame, held, raw_size, streamed)) {
    require(streamed == out, "the bytes are what the streaming decoder makes of the frame");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  if (data[0] % 2 == 0) {
    check_offer(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  } else {
    check_frame(data + 1, size - 1);
  }
  return 0;
}
