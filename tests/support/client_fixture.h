#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace quor::test {

struct FixtureFile {
  std::string path;      // relative, "/" separated
  std::uint64_t size = 0;
  std::uint32_t seed = 0;  // content is a deterministic pseudo-random stream from this seed
};

// Deterministic pseudo-random content (fast; poorly compressible but not incompressible).
std::string fixture_content(std::uint64_t size, std::uint32_t seed);
// Writes each file under `dir`.
void make_client(const std::string& dir, const std::vector<FixtureFile>& files);

// Publishes `client_dir` into `out_dir` with quor_publish's library entry point, signed with the
// test key. Extra arguments are the publish tool's own options (e.g. {"--chunk-size", "65536"}).
// Throws std::runtime_error with the tool's message on failure.
void publish_client(const std::string& client_dir, const std::string& out_dir,
                    const std::string& game_version,
                    const std::vector<std::string>& extra_args = {});

}  // namespace quor::test
