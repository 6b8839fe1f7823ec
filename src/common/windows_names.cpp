#include "common/windows_names.h"

#include "common/text.h"

namespace quor {
namespace {

// True when `base`, the part of a name before its first dot, names a device: "aux.txt" and
// "con.tar.gz" are devices.
bool is_device_base(std::string_view base) {
  const std::string lowered = to_lower_ascii(base);
  for (const char* device : {"con", "prn", "aux", "nul", "conin$", "conout$"}) {
    if (lowered == device) return true;
  }
  // COM1-9 and LPT1-9, also with the superscript digits Windows counts as digits there.
  if (lowered.size() >= 4 && (starts_with(lowered, "com") || starts_with(lowered, "lpt"))) {
    const std::string_view number = std::string_view(lowered).substr(3);
    if (number.size() == 1 && number[0] >= '1' && number[0] <= '9') return true;
    if (number == "\xc2\xb9" || number == "\xc2\xb2" || number == "\xc2\xb3") return true;
  }
  return false;
}

std::string_view without_trailing_blanks(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ascii_letter_or_digit(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Windows answers to a file's short 8.3 name as well as to its own, so a part written in that
// form may open another file of the same folder: Wine, for one, takes "_QUO~Q4P" for the
// launcher's ".quor_staging". Both generators' forms are refused, taken on the part before the
// first dot (where every short name ends its base):
//  - Windows': a "~" and a number end it (PROGRA~1, ABC~12.TXT, PR1A2B~1, x~1);
//  - Wine's: eight characters, the fifth a "~" and the last three letters or digits (_QUO~Q4P,
//    AB~~~XYZ).
// "a~b.txt", "~1abc" and "abc~" are no short names: the number must end the base.
bool has_short_name_form(std::string_view name) {
  const std::string_view base = name.substr(0, name.find('.'));
  const std::size_t tilde = base.rfind('~');
  if (tilde == std::string_view::npos) return false;
  const std::string_view tail = base.substr(tilde + 1);
  bool all_digits = !tail.empty();
  bool all_letters_or_digits = !tail.empty();
  for (const char c : tail) {
    all_digits = all_digits && is_ascii_digit(c);
    all_letters_or_digits = all_letters_or_digits && is_ascii_letter_or_digit(c);
  }
  if (all_digits) return true;
  return base.size() == 8 && tilde == 4 && all_letters_or_digits;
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
  const std::string_view base = name.substr(0, name.find('.'));
  if (is_device_base(base)) return "it names a device (CON, PRN, AUX, NUL, COM1-9, LPT1-9)";
  // Windows drops the blanks that end a device's name before looking at it: "nul .dat" and
  // "aux . txt" open NUL and AUX.
  if (is_device_base(without_trailing_blanks(base))) {
    return "it names a device (CON, PRN, AUX, NUL, COM1-9, LPT1-9) once Windows drops the "
           "blanks before its dot";
  }
  if (has_short_name_form(name)) {
    return "it has the form of an 8.3 short name (a \"~\" and a number, as in PROGRA~1, or "
           "Wine's _QUO~Q4P), which Windows may take for another file's";
  }
  if (has_refused_character(name)) {
    return "it holds one of the characters < > : \" | ? * or a control character";
  }
  return {};
}

}  // namespace quor
