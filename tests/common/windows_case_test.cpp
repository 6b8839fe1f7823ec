#include "common/windows_case.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace quor {
namespace {

struct UpcaseCase {
  char32_t code;
  char32_t upper;
};

TEST(WindowsCase, LettersFoldOneToOneWithinTheBmp) {
  const UpcaseCase cases[] = {
      {U'a', U'A'},          {U'z', U'Z'},       {U'A', U'A'},      {U'0', U'0'},
      {U'\\', U'\\'},        {0x00E4, 0x00C4},   // ä
      {0x00FF, 0x0178},      // ÿ: Ÿ
      {0x03C3, 0x03A3},      // σ: Σ
      {0x03C2, 0x03A3},      // final ς: Σ, as NTFS folds it (Wine does not)
      {0x0430, 0x0410},      // а: А
      {0x0450, 0x0400},      // ѐ: Ѐ
      {0x2C65, 0x023A},      // ⱥ: Ⱥ, two bytes of UTF-8 fewer
      {0x1F80, 0x1F88},      // ᾀ: its title-case letter, the one-letter mapping
      {0xFF41, 0xFF21},      // fullwidth a
      {0x00DF, 0x00DF},      // ß has no one-letter capital
      {0x1E9E, 0x1E9E},      // ẞ
      {0x0131, 0x0131},      // dotless ı never becomes ASCII I
      {0x017F, 0x017F},      // long ſ never becomes ASCII S
      {0x00B5, 0x00B5},      // micro sign
      {0x03D0, 0x03D0},      // Greek beta symbol
      {0x01C5, 0x01C5},      // ǅ, a title-case digraph
      {0x212A, 0x212A},      // Kelvin sign
      {0xFFFF, 0xFFFF},      {0xD800, 0xD800},
      {0x10428, 0x10428},    // Deseret: outside the BMP nothing folds
      {0x110000, 0x110000},
  };
  for (const UpcaseCase& c : cases) {
    EXPECT_EQ(static_cast<std::uint32_t>(windows_upcase(c.code)),
              static_cast<std::uint32_t>(c.upper))
        << std::hex << "U+" << static_cast<std::uint32_t>(c.code);
  }
}

// Folding twice folds no further, and nothing folds into ASCII but ASCII: so the folded form is
// a key, and ASCII paths can be compared byte by byte.
TEST(WindowsCase, FoldingIsAKeyThatKeepsAsciiApart) {
  for (char32_t c = 0; c <= 0xFFFF; ++c) {
    const char32_t upper = windows_upcase(c);
    ASSERT_EQ(static_cast<std::uint32_t>(windows_upcase(upper)),
              static_cast<std::uint32_t>(upper))
        << std::hex << "U+" << static_cast<std::uint32_t>(c);
    ASSERT_EQ(c < 0x80, upper < 0x80) << std::hex << "U+" << static_cast<std::uint32_t>(c);
  }
}

}  // namespace
}  // namespace quor
