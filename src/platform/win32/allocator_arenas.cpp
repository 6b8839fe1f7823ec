// The Windows runtime allocates from the one process heap for every thread: nothing to limit.
#include "platform/platform.h"

namespace quor::platform {

void limit_allocator_arenas() {}

}  // namespace quor::platform
