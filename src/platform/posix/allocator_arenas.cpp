// How many heaps glibc's allocator keeps for the launcher's threads.
//
// glibc gives a thread that starts allocating a heap (an arena) of its own, up to eight for each
// core, and what is freed in one arena serves later requests from that arena only. The download
// threads each receive chunks of up to a megabyte into buffers of their own: spread over a
// hundred arenas, the memory the buffers of placed chunks leave behind stays resident in each, and
// on a gigabit line 150 ms away the launcher's peak resident size reached 178 MiB, over twice its
// budget of 64 MiB + 16 x the largest chunk. With two arenas the same install peaked at 84 MiB,
// as fast: the threads allocate once per chunk, and then they contend little for an arena.
#include <malloc.h>

#include "platform/platform.h"

namespace quor::platform {
namespace {

constexpr int kAllocatorArenas = 2;

}  // namespace

void limit_allocator_arenas() { mallopt(M_ARENA_MAX, kAllocatorArenas); }

}  // namespace quor::platform
