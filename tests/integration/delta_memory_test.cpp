// The memory of a delta's application to a large file: the old file and the new one are mapped,
// never read into memory, so what the launcher holds beside the mappings stays within what a
// first install may hold (64 MiB + 16 x the largest chunk), however large the file.
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quor/patch/sync.h"
#include "support/forked_run.h"
#include "support/realm_fixture.h"
#include "support/temp_dir.h"

namespace quor::test {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kGiB = 1024 * kMiB;
constexpr std::uint64_t kLargestChunk = 1 * kMiB;  // the publisher's default content chunks
constexpr std::uint64_t kBudget = 64 * kMiB + 16 * kLargestChunk;
constexpr const char* kPack = "data/world.pak";

// ThreadSanitizer keeps anonymous shadow memory for every byte the program touches, the mapped
// files' bytes among them: under it the run's own memory cannot be told apart and goes unweighed.
#if defined(__SANITIZE_THREAD__)
constexpr bool kMemoryWeighable = false;
#else
constexpr bool kMemoryWeighable = true;
#endif

std::uint64_t status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

// A sparse-ish pack of 1 GiB: zeros, with a block of 64 KiB of random bytes every 16 MiB, written
// as a sparse file. Release 2 changes 256 bytes of every block and inserts 1 MiB in the middle:
// every chunk around a block is downloaded again without a delta, which holds only the changes.
void write_pack(const std::string& path, bool release_2) {
  std::mt19937_64 random(7);
  std::string block(64 * 1024, '\0');
  std::string inserted(kMiB, '\0');
  for (char& c : inserted) c = static_cast<char>(random());
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  const std::uint64_t size = kGiB + (release_2 ? inserted.size() : 0);
  for (std::uint64_t i = 0; i < 64; ++i) {
    for (char& c : block) c = static_cast<char>(random());
    if (release_2) {
      for (std::size_t k = 0; k < 256; ++k) block[k * 16] = static_cast<char>(~block[k * 16]);
    }
    std::uint64_t at = i * 16 * kMiB;
    if (release_2 && at >= kGiB / 2) at += inserted.size();
    file.seekp(static_cast<std::streamoff>(at));
    file.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  if (release_2) {
    file.seekp(static_cast<std::streamoff>(kGiB / 2));
    file.write(inserted.data(), static_cast<std::streamsize>(inserted.size()));
  }
  file.seekp(static_cast<std::streamoff>(size - 1));
  file.put('\0');
  if (!file) throw std::runtime_error("cannot write " + path);
}

// The highest anonymous resident memory over the life of the object, sampled every millisecond
// (file pages of the mappings are not anonymous). Sampling can only miss a peak, never make one.
class AnonymousPeak {
 public:
  AnonymousPeak() : sampler_([this] {
      while (!done_.load()) {
        peak_kib_ = std::max(peak_kib_.load(), status_kib("RssAnon"));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }) {}
  ~AnonymousPeak() { stop(); }
  std::uint64_t stop() {
    done_ = true;
    if (sampler_.joinable()) sampler_.join();
    return peak_kib_.load();
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<std::uint64_t> peak_kib_{0};
  std::thread sampler_;
};

TEST(DeltaMemory, AGibibyteFileIsPatchedWithinTheFirstInstallBudgetBesideItsMappings) {
  Realm realm({{"readme.txt", 100, 1}}, "1.0.0", {});
  TempDir previous("quor-delta-previous");
  write_pack(realm.source(kPack), false);
  write_pack(previous / kPack, false);
  realm.republish_source("1.0.1", {});
  ASSERT_TRUE(realm.sync().ok);
  write_pack(realm.source(kPack), true);
  // The old bytes read from a copy of release 1 rather than rebuilt into a scratch file.
  realm.republish_source("1.0.2", {"--previous-client", previous.path()});
  const int chunks_before = realm.nginx().request_count("/chunks/");
  const int deltas_before = realm.nginx().request_count("/deltas/");

  // In a copy of this process, whose memory is the run's alone (nginx runs apart).
  const int code = run_forked(
      [&realm] {
        // What the test's own publishing left free goes back first: the run's memory must be
        // taken afresh to be seen.
        malloc_trim(0);
        const std::uint64_t before_kib = status_kib("RssAnon");
        AnonymousPeak peak;
        const patch::SyncResult run = realm.sync();
        const std::uint64_t peak_kib = peak.stop();
        const std::uint64_t grown = peak_kib > before_kib ? (peak_kib - before_kib) * 1024 : 0;
        std::printf("[delta memory] anonymous memory %llu KiB before the run, grew by %llu KiB "
                    "(budget %llu MiB), peak resident %llu MiB with the mappings\n",
                    static_cast<unsigned long long>(before_kib),
                    static_cast<unsigned long long>(grown / 1024),
                    static_cast<unsigned long long>(kBudget / kMiB),
                    static_cast<unsigned long long>(status_kib("VmHWM") / 1024));
        std::fflush(stdout);
        if (!run.ok) return 2;
        return grown <= kBudget || !kMemoryWeighable ? 0 : 1;
      },
      std::chrono::minutes(10));
  EXPECT_EQ(code, 0) << "1: over the budget; 2: the update failed";
  EXPECT_EQ(realm.nginx().request_count("/deltas/") - deltas_before, 1);
  EXPECT_EQ(realm.nginx().request_count("/chunks/") - chunks_before, 0) << "the delta did it all";
  std::ifstream installed(realm.client(kPack), std::ios::binary);
  std::ifstream published(realm.source(kPack), std::ios::binary);
  std::vector<char> a(kMiB), b(kMiB);
  bool same = true;
  while (same && installed && published) {
    installed.read(a.data(), static_cast<std::streamsize>(a.size()));
    published.read(b.data(), static_cast<std::streamsize>(b.size()));
    same = installed.gcount() == published.gcount() && a == b;
  }
  EXPECT_TRUE(same && installed.eof() && published.eof()) << "the client holds release 2";
}

}  // namespace
}  // namespace quor::test
