// The names Windows will not store as written: devices, trailing dots and blanks, and the
// characters it refuses.
#include <string_view>

#include "common/text.h"
#include "platform/platform.h"

namespace quor::platform {
namespace {

bool is_device_name(std::string_view name) {
  // The device is named by the part before the first dot: "aux.txt" and "con.tar.gz" are devices.
  const std::string base = to_lower_ascii(name.substr(0, name.find('.')));
  for (const char* device : {"con", "prn", "aux", "nul", "conin$", "conout$"}) {
    if (base == device) return true;
  }
  // COM1-9 and LPT1-9, also with the superscript digits Windows counts as digits there.
  if (base.size() >= 4 && (starts_with(base, "com") || starts_with(base, "lpt"))) {
    const std::string_view number = std::string_view(base).substr(3);
    if (number.size() == 1 && number[0] >= '1' && number[0] <= '9') return true;
    if (number == "\xc2\xb9" || number == "\xc2\xb2" || number == "\xc2\xb3") return true;
  }
  return false;
}

bool has_refused_character(std::string_view name) {
  for (const char c : name) {
    if (static_cast<unsigned char>(c) < 0x20) return true;
    if (c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*') return true;
  }
  return false;
}

}  // namespace

bool is_reserved_file_name(std::string_view name) {
  if (name.empty()) return false;
  if (name.back() == '.' || name.back() == ' ') return true;
  return is_device_name(name) || has_refused_character(name);
}

}  // namespace quor::platform
