#pragma once
// The lock the Windows edition takes on a client folder's lock file, as Wine carries it out: a
// POSIX record lock (fcntl F_SETLK) on the file's first byte, held by another process. Python's
// lockf makes exactly that call.
#include <memory>
#include <string>

#include "support/background_process.h"

namespace quor::test {

// Locks the first byte of the existing file `path` from another process and returns once the lock
// is held; the lock goes with the returned process (stop() or destruction). Null when it could
// not be taken within ten seconds.
std::unique_ptr<BackgroundProcess> hold_wine_style_lock(const std::string& path);

}  // namespace quor::test
