// Writes a synthetic game client for the benchmarks: `count` files whose sizes follow a
// log-uniform spread scaled to about `total_bytes`, with content that compresses like game data
// (mostly incompressible, some repetitive stretches). Deterministic for a given seed.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

void fill(std::string& block, std::mt19937_64& rng) {
  auto* words = reinterpret_cast<std::uint64_t*>(block.data());
  const std::size_t n = block.size() / 8;
  const bool repetitive = (rng() % 10) < 3;
  const std::uint64_t pattern = rng();
  for (std::size_t i = 0; i < n; ++i) words[i] = repetitive ? pattern + (i % 64) : rng();
}

void write_file(const std::filesystem::path& path, std::uint64_t size, std::mt19937_64& rng) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string block(65536, '\0');
  while (size > 0) {
    fill(block, rng);
    const std::uint64_t n = std::min<std::uint64_t>(size, block.size());
    out.write(block.data(), static_cast<std::streamsize>(n));
    size -= n;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: gen_client <dir> <total_bytes> <file_count> <max_file_bytes>\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const double total = std::strtod(argv[2], nullptr);
  const long count = std::strtol(argv[3], nullptr, 10);
  const double max_size = std::strtod(argv[4], nullptr);
  std::mt19937_64 rng(20261213);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<double> weights(static_cast<std::size_t>(count));
  double sum = 0;
  for (double& w : weights) sum += (w = std::exp(unit(rng) * std::log(max_size / 512.0)));
  for (long i = 0; i < count; ++i) {
    const auto size = static_cast<std::uint64_t>(
        std::min(max_size, weights[static_cast<std::size_t>(i)] / sum * total));
    char name[64];
    std::snprintf(name, sizeof name, "data/pack%03ld/file%06ld.dat", i / 500, i);
    write_file(dir / name, size, rng);
  }
  return 0;
}
