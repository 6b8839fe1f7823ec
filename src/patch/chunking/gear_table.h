#pragma once
// The numbers the content-defined chunker rolls over a file's bytes (gear_table.cpp).
#include <array>
#include <cstdint>

namespace quor::patch {

extern const std::array<std::uint64_t, 256> kGearTable;

}  // namespace quor::patch
