#include "patch/disk_space.h"

#include <cstdio>

namespace quor::patch {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kGiB = 1024 * kMiB;

std::string in_unit(std::uint64_t bytes, int decimals) {
  const bool gib = bytes >= kGiB;
  char text[64];
  std::snprintf(text, sizeof text, "%.*f %s", decimals,
                static_cast<double>(bytes) / static_cast<double>(gib ? kGiB : kMiB),
                gib ? "GiB" : "MiB");
  return text;
}

}  // namespace

std::uint64_t in_whole_blocks(std::uint64_t size) {
  return (size + kDiskBlock - 1) / kDiskBlock * kDiskBlock;
}

std::string needed_and_free(std::uint64_t needed, std::uint64_t free) {
  for (int decimals = 1; decimals <= 3; ++decimals) {
    const std::string a = in_unit(needed, decimals);
    const std::string b = in_unit(free, decimals);
    if (a != b) return a + " needed, " + b + " free";
  }
  return std::to_string(needed) + " bytes needed, " + std::to_string(free) + " bytes free";
}

}  // namespace quor::patch
