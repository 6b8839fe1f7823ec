#pragma once
// The names Windows will not store as written: a device (CON, aux.txt, COM1...), also with blanks
// before its dot ("nul .dat", which Windows reads as NUL), a name that ends in a dot or a blank
// (Windows drops them without a word), a name in the form of an 8.3 short name (PROGRA~1, which
// may open another file of the folder), and the characters it refuses. The Windows edition's path
// rule asks this of every name a manifest gives, and the publisher asks it too: a realm whose
// players are on Windows must not publish what their launcher cannot install. Two names that
// differ only in letter case are another matter, for every edition: common/windows_case.h.
#include <string>
#include <string_view>

namespace quor {

// Why Windows would not store the name `name` (one path part) as written; "" when it would.
std::string windows_name_refusal(std::string_view name);

}  // namespace quor
