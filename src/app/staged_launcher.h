#pragma once
// The launcher a finished self-update leaves in the data folder, removed at each start.
#include <string>

namespace quor::app {

// Deletes the file (or empty folder) at `path` when there is one. The swap process that has
// just started this launcher runs from that very file until it has ended, a moment later, and
// Windows refuses to delete the file of a running program: a file still there is tried again for
// a few seconds before it is left for the next start.
void delete_left_over_staged_launcher(const std::string& path);

}  // namespace quor::app
