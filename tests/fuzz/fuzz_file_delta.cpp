// A file's delta as the manifest offers it, and as the service serves it. The first input byte
// picks what is fed: even, the rest is a manifest element whose "delta" member is read (the
// second byte sets the listed size in KiB); odd, the rest is a delta object applied to a fixed
// old file into a mapped new file of the size the second and third bytes give. The member is
// read without ever failing, and only within its bounds; an object is applied only when it is one
// frame of the new file's size, and then gives the bytes zstd's streaming decoder makes of it
// with the same old file, and their digest.
#include <zstd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "harness.h"
#include "patch/repair/delta_apply.h"
#include "patch/repair/file_delta.h"
#include "patch/sha256.h"
#include "platform/platform.h"

namespace {

using quor::fuzz::require;
namespace patch = quor::patch;
namespace platform = quor::platform;

bool is_digest(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

void read_member(std::uint64_t listed_size, const std::string& text) {
  quor::Json element;
  std::string error;
  if (!quor::parse_json(text, element, error)) return;
  const std::optional<patch::FileDelta> delta = patch::read_file_delta(element, listed_size);
  if (!delta) return;
  require(is_digest(delta->from) && is_digest(delta->sha256), "digests of their form");
  require(delta->size >= 1 && delta->size <= patch::kMaxDeltaBytes, "an object within bounds");
  require(delta->from_size <= patch::kMaxDeltaFileBytes, "an old file within bounds");
  require(listed_size >= 1 && listed_size <= patch::kMaxDeltaFileBytes, "a new file in bounds");
  require(!delta->url.empty(), "an address");
}

// The old file every object is applied to: a few KiB that repeat with variations.
const std::string& old_bytes() {
  static const std::string bytes = [] {
    std::string made;
    for (int i = 0; i < 256; ++i) made += "old line " + std::to_string(i * 7919 % 1000) + "\n";
    return made;
  }();
  return bytes;
}

// What zstd's streaming decoder makes of `object` with the old file as its prefix, at most
// `limit` bytes; none on an error.
std::optional<std::string> streamed(std::string_view object, std::size_t limit) {
  const std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context(ZSTD_createDCtx(),
                                                                    ZSTD_freeDCtx);
  ZSTD_DCtx_refPrefix(context.get(), old_bytes().data(), old_bytes().size());
  std::string out(limit + 1, '\0');
  ZSTD_inBuffer in{object.data(), object.size(), 0};
  ZSTD_outBuffer sink{out.data(), out.size(), 0};
  while (in.pos < in.size) {
    const std::size_t before = in.pos + sink.pos;
    const std::size_t result = ZSTD_decompressStream(context.get(), &sink, &in);
    if (ZSTD_isError(result)) return std::nullopt;
    if (result == 0 || in.pos + sink.pos == before) break;
  }
  out.resize(sink.pos);
  return out;
}

void apply_object(std::uint64_t new_size, std::string_view object) {
  const std::string& dir = quor::fuzz::scratch_dir();
  static platform::HeldFolder folder;
  static bool prepared = [&dir] {
    platform::FileWriter writer;
    return writer.open(dir + "/old") && writer.write(old_bytes().data(), old_bytes().size()) &&
           writer.close() && folder.open(dir);
  }();
  require(prepared, "the old file can be made");
  platform::FileReader reader;
  platform::FileMapping old;
  require(reader.open(folder, "old") && old.map_for_reading(reader), "the old file maps");
  platform::FileIdentity made;
  platform::FileMapping output;
  require(folder.create_file("new", new_size, made) &&
              output.map_for_writing(folder, "new", made, new_size),
          "the new file maps");
  static patch::DeltaDecoder decoder;
  std::string digest;
  const patch::DeltaOutcome outcome = decoder.decode(object, old, output, digest);
  if (outcome != patch::DeltaOutcome::applied) return;
  require(patch::is_delta_frame_for(object, new_size), "only a frame of the new file's size");
  const std::string bytes(reinterpret_cast<const char*>(output.data()), output.size());
  require(digest == patch::sha256_hex(bytes.data(), bytes.size()), "the digest of what it wrote");
  const std::optional<std::string> expected = streamed(object, new_size);
  require(expected && *expected == bytes, "what the streaming decoder makes of it");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::string rest = quor::fuzz::input_text(data + 3, size - 3);
  if (data[0] % 2 == 0) {
    read_member(static_cast<std::uint64_t>(data[1]) * 1024, quor::fuzz::input_text(data + 2, size - 2));
    return 0;
  }
  const std::uint64_t new_size = 1 + (static_cast<std::uint64_t>(data[1]) | data[2] << 8);
  apply_object(new_size, rest);
  return 0;
}
