// One-shot decompression into a buffer of the size a signed document gives.
#include "patch/zstd_codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/zstd_frames.h"

namespace quor::patch {
namespace {

using test::zstd_compress;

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

}  // namespace
}  // namespace quor::patch
