/*
 * Classifies a program by its first bytes: the MZ header leads to the PE header, whose machine
 * field picks the answer. A file that cannot be opened, is shorter than 64 bytes or lacks MZ
 * counts as native. Once MZ is seen, a later failure gives windows_other instead.
 */
#include "game/executable_kind.h"

#include <cstdint>

#include "platform/platform.h"

namespace quor::game {

namespace {

constexpr std::size_t kLfanewOffset = 0x3C;     // where the MZ header keeps the PE header's offset
constexpr std::uint32_t kMaxPeOffset = 1 << 20;  // PE headers sit near the start; more is damage
constexpr std::uint16_t kMachineI386 = 0x014C;
constexpr std::uint16_t kMachineAmd64 = 0x8664;

// Builds the value from the last byte down, so the host's byte order does not matter: 4C 01 gives
// 0x014C. `count` must not exceed 4.
std::uint32_t little_endian(const unsigned char* bytes, int count) {
  std::uint32_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

bool read_exactly(platform::FileReader& reader, std::uint64_t offset, unsigned char* buffer,
                  std::size_t length) {
  return reader.read_at(offset, buffer, length) == static_cast<long long>(length);
}

}  // namespace

ExecutableKind executable_kind(const std::string& path) {
  platform::FileReader reader;
  if (!reader.open(path)) return ExecutableKind::native;
  unsigned char dos[kLfanewOffset + 4] = {};
  if (!read_exactly(reader, 0, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z') {
    return ExecutableKind::native;
  }
  const std::uint32_t pe_offset = little_endian(dos + kLfanewOffset, 4);
  unsigned char pe[6] = {};
  if (pe_offset > kMaxPeOffset || !read_exactly(reader, pe_offset, pe, sizeof pe) ||
      pe[0] != 'P' || pe[1] != 'E' || pe[2] != 0 || pe[3] != 0) {
    return ExecutableKind::windows_other;
  }
  // The machine field is the two bytes right after the four-byte signature.
  switch (little_endian(pe + 4, 2)) {
    case kMachineI386:
      return ExecutableKind::windows_x86;
    case kMachineAmd64:
      return ExecutableKind::windows_x64;
    default:
      return ExecutableKind::windows_other;
  }
}

}  // namespace quor::game
