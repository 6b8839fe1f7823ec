#pragma once
// The names Windows will not store as written: a device (CON, aux.txt, COM1...), a name that ends
// in a dot or a blank (Windows drops them without a word), and the characters it refuses. The
// Windows edition's path rule asks this of every name a manifest gives, and the publisher asks it
// too: a realm whose players are on Windows must not publish what their launcher cannot install.
#include <string>
#include <string_view>

namespace quor {

// Why Windows would not store the name `name` (one path part) as written; "" when it would.
std::string windows_name_refusal(std::string_view name);

}  // namespace quor
