// How fast the content-defined chunker cuts, on one core: a file read from start to end (from the
// page cache, warmed first) is cut with the given sizes, once only finding the cuts and once also
// taking the SHA-256 of every chunk, as the publisher and the launcher's reuse do. Prints MiB/s of
// each and the chunk count; bench/update_bench.sh sets them beside `sha256sum` of the same file.
//
//   quor_bench_chunker <file> <min> <avg> <max>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "patch/chunking/content_chunker.h"
#include "patch/sha256.h"
#include "platform/platform.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Pass {
  double seconds = 0;
  std::size_t chunks = 0;
  std::uint64_t bytes = 0;
};

Pass cut_file(const std::string& path, const quor::patch::ChunkingParameters& sizes, bool hash) {
  quor::platform::FileReader reader;
  if (!reader.open(path)) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    std::exit(2);
  }
  Pass pass;
  std::uint64_t offset = 0;
  const Clock::time_point start = Clock::now();
  quor::patch::cut_stream(
      [&](char* into, std::size_t length) {
        const long long got = reader.read_at(offset, into, length);
        if (got > 0) offset += static_cast<std::uint64_t>(got);
        return got;
      },
      sizes,
      [&](std::string_view piece) {
        ++pass.chunks;
        pass.bytes += piece.size();
        if (hash) quor::patch::sha256_hex(piece.data(), piece.size());
      });
  pass.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return pass;
}

Pass best_of(int runs, const std::string& path, const quor::patch::ChunkingParameters& sizes,
             bool hash) {
  Pass best = cut_file(path, sizes, hash);
  for (int i = 1; i < runs; ++i) {
    const Pass pass = cut_file(path, sizes, hash);
    if (pass.seconds < best.seconds) best = pass;
  }
  return best;
}

double mib_per_second(const Pass& pass) {
  return static_cast<double>(pass.bytes) / 1048576.0 / pass.seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: quor_bench_chunker <file> <min> <avg> <max>\n");
    return 2;
  }
  const quor::patch::ChunkingParameters sizes{
      static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)),
      static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)),
      static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10))};
  const std::string problem = quor::patch::chunking_parameters_problem(sizes);
  if (!problem.empty()) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    return 2;
  }
  cut_file(argv[1], sizes, false);  // warms the page cache
  const Pass cuts = best_of(3, argv[1], sizes, false);
  const Pass hashed = best_of(3, argv[1], sizes, true);
  std::printf("cut %.1f MiB/s, cut+sha256 %.1f MiB/s, %zu chunks of %.0f bytes on average\n",
              mib_per_second(cuts), mib_per_second(hashed), cuts.chunks,
              static_cast<double>(cuts.bytes) / static_cast<double>(std::max<std::size_t>(1, cuts.chunks)));
  return 0;
}
