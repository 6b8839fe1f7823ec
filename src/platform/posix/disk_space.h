#pragma once
// Free space from a file system's own figures, apart from the call that reads them, so that tests
// can give it figures their own disks never show. Shared by the files of this folder and their
// tests only.
#include <sys/statvfs.h>

#include <cstdint>

namespace quor::platform::posix {

// The bytes an unprivileged user may still take: the blocks available to users, in units of the
// fragment size. The file system's reserve for root (5% on ext4 by default) is not the player's.
std::uint64_t free_bytes(const struct statvfs& figures);

}  // namespace quor::platform::posix
