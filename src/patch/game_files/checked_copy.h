#pragma once
// One file copied to another folder, possibly on another disk, so that nothing but a whole,
// checked copy ever has its name there.
#include <atomic>
#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace quor::patch {

struct CheckedCopy {
  platform::FileIdentity identity;  // the new file's
  std::string sha256;               // of the bytes read, and read back from the copy
  std::string error;                // why there is no copy; empty when there is
};

// Copies the plain file open as `source` into `to` as `name`: written under a temporary name of
// its own, synced, read back and compared with the digest of the bytes read from `source`, then
// moved to `name`, which must be free (nothing there is ever replaced). `shown_as` names the copy
// in messages. On failure nothing of the copy is left. Stops, with the error "Cancelled", when
// `cancel` (may be null) reads true.
CheckedCopy copy_checked(platform::HeldFile& source, const platform::HeldFolder& to,
                         const std::string& name, const std::string& shown_as,
                         const std::atomic<bool>* cancel);

}  // namespace quor::patch
