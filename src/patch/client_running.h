#pragma once
#include <string>

namespace quor::patch {

// True when a process whose program is "engine.exe" (any letter case) runs from inside `folder`:
// its executable, or the Windows program it runs under Wine (a drive-letter path such as
// Z:\home\...\engine.exe). `folder` is compared lower-cased.
bool is_client_running(const std::string& folder);

}  // namespace quor::patch
