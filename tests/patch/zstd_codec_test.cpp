// One-shot decompression into a buffer of the size a signed document gives.
#include "patch/zstd_codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/zstd_frames.h"

namespace quor::patch {
namespace {

using test::zstd_compress;
using test::zstd_compress_against;

const std::string kText = "the verification index, or any other signed bytes\n";

TEST(ZstdDecompressExact, TakesOnlyTheExactSize) {
  const std::string frame = zstd_compress(kText);
  const struct {
    const char* name;
    std::string compressed;
    std::uint64_t raw_size;
    bool ok;
  } cases[] = {
      {"exact", frame, kText.size(), true},
      {"one byte less", frame, kText.size() - 1, false},
      {"one byte more", frame, kText.size() + 1, false},
      // No buffer of that size is ever asked for: the frame says how large it is.
      {"a size far past any memory", frame, std::uint64_t{1} << 46, false},
      // Only a second frame could make up the rest, so two frames are read whole.
      {"two frames", frame + zstd_compress("tail"), kText.size() + 4, true},
      {"empty", "", kText.size(), false},
      {"not zstd", "plain text", kText.size(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "untouched";
    EXPECT_EQ(zstd_decompress_exact(c.compressed, c.raw_size, out), c.ok);
    if (c.ok) {
      EXPECT_EQ(out.size(), c.raw_size);
      EXPECT_EQ(out.substr(0, kText.size()), kText);
    } else {
      EXPECT_EQ(out, "untouched");
    }
  }
}

// A list made against the text a launcher holds: only that text gives it back, at exactly its size.
TEST(ZstdDecompressAgainst, NeedsTheReferenceItWasMadeAgainst) {
  std::string reference;
  for (int i = 0; i < 4000; ++i) reference += "line " + std::to_string(i * 7919 % 10007) + "\n";
  std::string raw = reference;
  raw.replace(raw.size() / 2, 10, "0123456789");
  raw += "one more line\n";
  std::string other_reference = reference;
  other_reference[raw.size() / 3] ^= 0x20;
  const std::string delta = zstd_compress_against(raw, reference);
  ASSERT_LT(delta.size() * 20, raw.size()) << "what the texts share costs next to nothing";
  const struct {
    const char* name;
    std::string compressed;
    std::string reference;
    std::uint64_t raw_size;
    bool ok;
  } cases[] = {
      {"its reference", delta, reference, raw.size(), true},
      {"one byte less", delta, reference, raw.size() - 1, false},
      {"one byte more", delta, reference, raw.size() + 1, false},
      {"a size far past any memory", delta, reference, std::uint64_t{1} << 46, false},
      {"no reference", delta, "", raw.size(), false},
      {"a frame that needs none", zstd_compress(raw), reference, raw.size(), true},
      {"empty", "", reference, raw.size(), false},
      {"not zstd", "plain text", reference, raw.size(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "untouched";
    EXPECT_EQ(zstd_decompress_against(c.compressed, c.reference, c.raw_size, out), c.ok);
    EXPECT_EQ(out, c.ok ? raw : "untouched");
  }
  // Another reference of the same size decodes to other bytes, or not at all: the signature over
  // the result is what tells them apart.
  std::string out;
  if (zstd_decompress_against(delta, other_reference, raw.size(), out)) {
    EXPECT_NE(out, raw);
  }
}

}  // namespace
}  // namespace quor::patch
