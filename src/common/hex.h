#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quor {

// Lower-case hex, two characters per byte, most significant nibble first.
std::string to_hex_lower(const void* bytes, std::size_t length);

// Decodes hex digits of either case. False on an odd length or any non-hex character.
bool decode_hex(std::string_view text, std::vector<std::uint8_t>& out);

}  // namespace quor
