#pragma once
// What kind of program engine.exe is: a Windows (PE) program runs under Wine, anything else is
// started directly.
#include <string>

namespace quor::game {

enum class ExecutableKind {
  native,         // not a Windows program (or unreadable): started as it is
  windows_x86,    // PE for 32-bit x86: needs Wine's 32-bit support
  windows_x64,    // PE for x86-64
  windows_other,  // an MZ program for another processor, or without a PE header
};

ExecutableKind executable_kind(const std::string& path);

}  // namespace quor::game
