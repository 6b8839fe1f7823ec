// The stamp cache's fast reader (simdjson) against the JSON library's reading of the same text, in
// the same process: a cache of 200,000 stamps for the folder a run reads and 100,000 for another.
// Prints both times and the ratio; built by both editions, so the Windows build's figure under
// Wine says whether simdjson earns its place there too.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "patch/install_state.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string stamps_text(int count, const char* prefix) {
  std::string text = "{";
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ",";
    char entry[256];
    std::snprintf(entry, sizeof entry,
                  "\"%s/data/file%06d.pak\":{\"mtime\":%llu,\"sha256\":\"%064d\",\"size\":%d}",
                  prefix, i, 133000000000000000ull + static_cast<unsigned long long>(i) * 7919,
                  i, 1000 + i);
    text += entry;
  }
  return text + "}";
}

template <typename Read>
double best_seconds(int runs, Read read) {
  double best = 1e9;
  for (int run = 0; run < runs; ++run) {
    const Clock::time_point start = Clock::now();
    read();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main() {
  const std::string folder = "C:\\Games\\Dravelin";
  const std::string text = "{\"" + std::string("D:\\\\other") + "\":" + stamps_text(100000, "x") +
                           ",\"C:\\\\Games\\\\Dravelin\":" + stamps_text(200000, "y") + "}";
  std::size_t fast_count = 0, json_count = 0;
  const double fast = best_seconds(5, [&] {
    fast_count = quor::patch::folder_stamps_from_text(text, folder).size();
  });
  const double json = best_seconds(5, [&] {
    quor::Json index = quor::patch::stamp_cache_from_text(text);
    json_count = quor::patch::load_stamp_table(quor::patch::folder_stamps(index, folder)).size();
  });
  std::printf("stamp cache of %.1f MiB: fast reader %.3fs (%zu stamps), JSON library %.3fs "
              "(%zu stamps), ratio = %.3f\n",
              static_cast<double>(text.size()) / 1048576.0, fast, fast_count, json, json_count,
              fast / json);
  return fast_count == json_count && fast_count == 200000 ? 0 : 1;
}
