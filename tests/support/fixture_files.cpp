// The fixture clients' files of client_fixture.h: content and folders, nothing published, so that
// every edition's tests share them.
#include <algorithm>
#include <cstring>

#include "support/client_fixture.h"
#include "support/temp_dir.h"

namespace quor::test {
namespace {

constexpr std::size_t kBlockBytes = 256;

std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

// Blocks of 256 pseudo-random bytes, about one in four repeating the block before it, so zstd
// finds something to do without the content being trivial. A shorter file of the same seed is a
// prefix of a longer one, which lets tests grow a file and keep its leading chunks.
std::string fixture_content(std::uint64_t size, std::uint32_t seed) {
  std::string content(static_cast<std::size_t>(size), '\0');
  std::uint64_t state = 0x5155'4F52'0000'0000ull ^ seed;
  for (std::size_t block = 0; block * kBlockBytes < content.size(); ++block) {
    const std::size_t start = block * kBlockBytes;
    const std::size_t length = std::min(kBlockBytes, content.size() - start);
    const bool repeat = block > 0 && (splitmix64(state) & 3) == 0;
    if (repeat) {
      std::memcpy(&content[start], &content[start - kBlockBytes], length);
      continue;
    }
    for (std::size_t i = 0; i < length; i += 8) {
      const std::uint64_t word = splitmix64(state);
      std::memcpy(&content[start + i], &word, std::min<std::size_t>(8, length - i));
    }
  }
  return content;
}

void make_client(const std::string& dir, const std::vector<FixtureFile>& files) {
  for (const FixtureFile& file : files) {
    write_file(dir + "/" + file.path, fixture_content(file.size, file.seed));
  }
}

}  // namespace quor::test
