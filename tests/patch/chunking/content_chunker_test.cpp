// Where the content-defined chunker cuts: the same bytes give the same chunks on every machine
// and edition, every byte lies in exactly one chunk of an allowed size, a file fed in pieces is
// cut as the whole file is, and bytes inserted into a file change only the chunks around them.
#include "patch/chunking/content_chunker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "common/json.h"
#include "patch/chunking/gear_table.h"
#include "patch/repair/repair_steps.h"
#include "patch/sha256.h"

namespace quor::patch {
namespace {

std::vector<std::uint8_t> random_bytes(std::size_t size, std::uint64_t seed) {
  std::vector<std::uint8_t> bytes(size);
  std::uint64_t state = seed;
  for (std::uint8_t& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    byte = static_cast<std::uint8_t>(state >> 32);
  }
  return bytes;
}

const ChunkingParameters kSmall{64, 256, 1024};
const ChunkingParameters kDefaultLike{16 << 10, 64 << 10, 256 << 10};

TEST(GearTable, EachEntryIsTheStartOfTheSha256OfItsByte) {
  for (int i = 0; i < 256; ++i) {
    const std::uint8_t byte = static_cast<std::uint8_t>(i);
    const std::string digest = sha256_hex(&byte, 1);
    EXPECT_EQ(kGearTable[i], std::stoull(digest.substr(0, 16), nullptr, 16)) << i;
  }
}

TEST(ChunkingParameters, TheLimitsOfTheSizes) {
  struct Case {
    ChunkingParameters parameters;
    bool usable;
  };
  const std::vector<Case> cases = {
      {{64, 256, 1024}, true},
      {{16 << 10, 64 << 10, 256 << 10}, true},
      {{1 << 20, 16 << 20, 64 << 20}, true},
      {{63, 256, 1024}, false},          // minimum too small
      {{64, 255, 1024}, false},          // average too small
      {{64, (16 << 20) + 1, 64 << 20}, false},
      {{64, 256, (64 << 20) + 1}, false},  // beyond what a launcher takes
      {{256, 256, 1024}, false},         // not growing
      {{64, 1024, 1024}, false},
  };
  for (const Case& c : cases) {
    const auto& p = c.parameters;
    EXPECT_EQ(chunking_parameters_problem(p).empty(), c.usable)
        << p.min_size << " " << p.avg_size << " " << p.max_size;
  }
}

// The manifest's member is used only when it names this chunker with usable sizes; anything else
// leaves the launcher reusing bytes at their old offsets, never failing the run.
TEST(ManifestChunking, OnlyAKnownMethodWithUsableSizesIsTaken) {
  struct Case {
    const char* member;  // the manifest's "chunking", as JSON text; empty: absent
    bool taken;
  };
  const std::vector<Case> cases = {
      {R"({"method":"quor-fastcdc-2020-v2","min":2048,"avg":8192,"max":32768})", true},
      {"", false},
      {R"("quor-fastcdc-2020-v2")", false},
      {R"({"method":"fastcdc-2020","min":2048,"avg":8192,"max":32768})", false},
      // The first form cut elsewhere: its trees are reused from at the same offsets.
      {R"({"method":"quor-fastcdc-2020","min":2048,"avg":8192,"max":32768})", false},
      {R"({"method":"quor-fastcdc-2020-v2","min":"2048","avg":8192,"max":32768})", false},
      {R"({"method":"quor-fastcdc-2020-v2","min":-2048,"avg":8192,"max":32768})", false},
      {R"({"method":"quor-fastcdc-2020-v2","min":2048.5,"avg":8192,"max":32768})", false},
      {R"({"method":"quor-fastcdc-2020-v2","min":2048,"avg":8192})", false},
      {R"({"method":"quor-fastcdc-2020-v2","min":2048,"avg":8192,"max":4294967297})", false},
      // 2^32 + 32768: cut to 32 bits it would be a usable 32768.
      {R"({"method":"quor-fastcdc-2020-v2","min":2048,"avg":8192,"max":4295000064})", false},
      {R"({"method":"quor-fastcdc-2020-v2","min":2048,"avg":8192,"max":67108865})", false},
      {R"({"method":"quor-fastcdc-2020-v2","min":9000,"avg":8192,"max":32768})", false},
  };
  for (const Case& c : cases) {
    Json manifest = Json::parse(R"({"files":[]})");
    if (*c.member != '\0') manifest["chunking"] = Json::parse(c.member);
    const std::optional<ChunkingParameters> taken = content_chunking_of(manifest);
    EXPECT_EQ(taken.has_value(), c.taken) << c.member;
    if (taken) {
      EXPECT_EQ(taken->min_size, 2048u);
      EXPECT_EQ(taken->avg_size, 8192u);
      EXPECT_EQ(taken->max_size, 32768u);
    }
  }
  EXPECT_FALSE(content_chunking_of(Json::array()).has_value());
}

// Published trees are cut this way: the cuts of a fixed input never change, on any edition.
TEST(ContentChunker, TheCutsOfAKnownInputStayWhereTheyAre) {
  struct Case {
    ChunkingParameters parameters;
    std::size_t size;
    const char* lengths;
  };
  const Case cases[] = {
      {kDefaultLike, 1 << 20,
       "70675 72839 86040 49481 59413 67009 40489 93523 23196 129674 55559 65106 48672 78651 "
       "87081 21168 "},
      {ChunkingParameters{64 << 10, 256 << 10, 1 << 20}, 4 << 20,
       "445946 183464 176590 204886 210022 274733 287614 302891 297066 534125 230009 77903 "
       "650849 152893 165313 "},
  };
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> bytes = random_bytes(c.size, 0x9e3779b97f4a7c15u);
    std::string text;
    for (const std::size_t length : chunk_lengths(bytes.data(), bytes.size(), c.parameters)) {
      text += std::to_string(length) + " ";
    }
    EXPECT_EQ(text, c.lengths) << c.parameters.avg_size;
  }
}

TEST(ContentChunker, EveryByteIsInOneChunkOfAnAllowedSize) {
  for (const ChunkingParameters& p : {kSmall, kDefaultLike, ChunkingParameters{100, 300, 5000}}) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{63},
                                   std::size_t{p.max_size}, std::size_t{3 * p.max_size + 17},
                                   std::size_t{1 << 20}}) {
      const std::vector<std::uint8_t> bytes = random_bytes(size, size + 1);
      const std::vector<std::size_t> lengths = chunk_lengths(bytes.data(), size, p);
      EXPECT_EQ(std::accumulate(lengths.begin(), lengths.end(), std::size_t{0}), size);
      for (std::size_t i = 0; i < lengths.size(); ++i) {
        EXPECT_LE(lengths[i], p.max_size);
        if (i + 1 < lengths.size()) {
          EXPECT_GE(lengths[i], p.min_size) << i;
        }
        EXPECT_GT(lengths[i], 0u);
      }
    }
  }
}

TEST(ContentChunker, TheSizesGatherAroundTheAverage) {
  const std::vector<std::uint8_t> bytes = random_bytes(32 << 20, 7);
  const std::vector<std::size_t> lengths = chunk_lengths(bytes.data(), bytes.size(), kDefaultLike);
  const double mean = static_cast<double>(bytes.size()) / static_cast<double>(lengths.size());
  // A minimum of a quarter of the average: chunks are as large as the average on average.
  EXPECT_GT(mean, 0.9 * kDefaultLike.avg_size);
  EXPECT_LT(mean, 1.1 * kDefaultLike.avg_size);
}

// A reader holds a window of the file: cut as it arrives, it gives the chunks of the whole.
TEST(ContentChunker, AFileFedInPiecesIsCutAsTheWhole) {
  const std::vector<std::uint8_t> bytes = random_bytes(300000, 11);
  const std::vector<std::size_t> whole = chunk_lengths(bytes.data(), bytes.size(), kSmall);
  for (const std::size_t window : {std::size_t{1}, std::size_t{700}, std::size_t{1024},
                                   std::size_t{4096}}) {
    std::vector<std::size_t> pieces;
    std::size_t start = 0;
    std::size_t have = 0;
    while (start < bytes.size()) {
      have = std::min(bytes.size() - start, std::max(have, window));
      const bool at_end = start + have == bytes.size();
      const std::size_t length = next_chunk_length(bytes.data() + start, have, at_end, kSmall);
      if (length == 0) {
        ASSERT_FALSE(at_end);
        ASSERT_LT(have, kSmall.max_size);
        have += window;
        continue;
      }
      pieces.push_back(length);
      start += length;
      have -= std::min(have, length);
    }
    EXPECT_EQ(pieces, whole) << "window " << window;
  }
}

// A read that fails ends the cut at once: false, after the chunks of the bytes read before it,
// and the reader is never asked again.
TEST(ContentChunker, AReadThatFailsEndsTheCut) {
  constexpr std::size_t kBlock = 1 << 20;  // what cut_stream asks for at a time
  const std::vector<std::uint8_t> bytes = random_bytes(3 * kBlock, 5);
  for (const std::size_t good_reads : {std::size_t{0}, std::size_t{1}, std::size_t{2}}) {
    SCOPED_TRACE(good_reads);
    std::size_t reads = 0;
    std::size_t asked_after_failure = 0;
    std::size_t offset = 0;
    const auto read = [&](char* into, std::size_t length) -> long long {
      if (reads++ >= good_reads) {
        // Bounded, so that a cut that does not stop ends all the same.
        return ++asked_after_failure > 8 ? 0 : -1;
      }
      const std::size_t got = std::min(length, bytes.size() - offset);
      std::copy_n(bytes.data() + offset, got, into);
      offset += got;
      return static_cast<long long>(got);
    };
    std::size_t given = 0;
    const bool cut = cut_stream(read, kDefaultLike,
                                [&](std::string_view chunk) { given += chunk.size(); });
    EXPECT_FALSE(cut);
    EXPECT_EQ(asked_after_failure, 1u);
    EXPECT_LE(given, offset);
  }
}

// The update that motivates it all: bytes inserted at a file's start, or in its middle.
TEST(ContentChunker, InsertedBytesChangeOnlyTheChunksAroundThem) {
  const std::vector<std::uint8_t> old_bytes = random_bytes(2 << 20, 3);
  const std::vector<std::uint8_t> inserted = random_bytes(1024, 4);
  for (const std::size_t at : {std::size_t{0}, std::size_t{1 << 20}}) {
    std::vector<std::uint8_t> new_bytes(old_bytes.begin(), old_bytes.begin() + at);
    new_bytes.insert(new_bytes.end(), inserted.begin(), inserted.end());
    new_bytes.insert(new_bytes.end(), old_bytes.begin() + at, old_bytes.end());
    const auto digests = [](const std::vector<std::uint8_t>& bytes) {
      std::vector<std::string> out;
      std::size_t offset = 0;
      for (const std::size_t length : chunk_lengths(bytes.data(), bytes.size(), kDefaultLike)) {
        out.push_back(sha256_hex(bytes.data() + offset, length));
        offset += length;
      }
      return out;
    };
    const std::vector<std::string> before = digests(old_bytes);
    const std::vector<std::string> after = digests(new_bytes);
    std::size_t new_chunks = 0;
    for (const std::string& digest : after) {
      new_chunks += std::find(before.begin(), before.end(), digest) == before.end();
    }
    EXPECT_LE(new_chunks, 2u) << "inserted at " << at << ", " << after.size() << " chunks";
  }
}

}  // namespace
}  // namespace quor::patch
