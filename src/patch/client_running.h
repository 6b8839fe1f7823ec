#pragma once
#include <string>

namespace quor::patch {

// True when a process whose program is "engine.exe" (any letter case) runs from inside `folder`:
// its executable, the path it was started by (argv[0], so a link named engine.exe counts), or,
// where Windows programs run under Wine, the Windows program it runs (a drive-letter path such as
// Z:\home\...\engine.exe, or the Unix path our own launch hands Wine's loader). Folders are
// compared as the platform's file system compares them (platform::is_inside_folder): on Linux
// letter case counts, on Windows it does not.
bool is_client_running(const std::string& folder);

}  // namespace quor::patch
