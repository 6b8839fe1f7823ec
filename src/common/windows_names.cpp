#include "common/windows_names.h"

#include "common/text.h"

namespace quor {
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
    if (c == '<' || c == '>' || c == ':' || c == '"' || c == '|' || c == '?' || c == '*') {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string windows_name_refusal(std::string_view name) {
  if (name.empty()) return {};
  if (name.back() == '.' || name.back() == ' ') return "it ends in a dot or a blank";
  if (is_device_name(name)) return "it names a device (CON, PRN, AUX, NUL, COM1-9, LPT1-9)";
  if (has_refused_character(name)) {
    return "it holds one of the characters < > : \" | ? * or a control character";
  }
  return {};
}

}  // namespace quor
