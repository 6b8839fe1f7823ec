// Messages to the player outside the launcher window.
#include <cstdio>
#include <string>

#include "platform/platform.h"

namespace quor::platform {

void show_message(const std::string& caption, const std::string& text, MessageKind kind) {
  (void)kind;
  // A dialog belongs to the window layer; until it exists every message is one line on standard
  // error, which reaches the terminal or the log of whoever started us.
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
  std::fflush(stderr);
}

}  // namespace quor::platform
