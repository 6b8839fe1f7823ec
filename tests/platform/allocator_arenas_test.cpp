// The allocator's heaps for many threads at once, as a download runs them: each test binary is a
// process of its own, so the limit is set here before any thread of the test starts.
#include <gtest/gtest.h>

#include <malloc.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace quor::platform {
namespace {

// The heaps glibc keeps right now, as malloc_info lists them.
int allocator_heaps() {
  char* text = nullptr;
  std::size_t length = 0;
  FILE* out = open_memstream(&text, &length);
  if (out == nullptr) return -1;
  malloc_info(0, out);
  std::fclose(out);
  const std::string info(text, length);
  std::free(text);
  int heaps = 0;
  for (std::size_t at = info.find("<heap nr="); at != std::string::npos;
       at = info.find("<heap nr=", at + 1)) {
    ++heaps;
  }
  return heaps;
}

// `count` threads that each hold a buffer of a chunk's size until all of them hold one, the way
// a download's workers each receive a chunk at once; the heaps counted while they all hold it.
int heaps_while_threads_hold_buffers(int count) {
  std::mutex lock;
  std::condition_variable changed;
  int holding = 0;
  bool counted = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&] {
      auto buffer = std::make_unique<char[]>(64 * 1024);
      buffer[0] = 1;
      std::unique_lock<std::mutex> guard(lock);
      ++holding;
      changed.notify_all();
      changed.wait(guard, [&] { return counted; });
    });
  }
  int heaps = 0;
  {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [&] { return holding == count; });
    heaps = allocator_heaps();
    counted = true;
  }
  changed.notify_all();
  for (std::thread& thread : threads) thread.join();
  return heaps;
}

TEST(AllocatorArenasTest, ThreadsOfADownloadShareTwoHeaps) {
  limit_allocator_arenas();
  ASSERT_GE(allocator_heaps(), 1) << "malloc_info lists no heap";
  // Sixty-four threads at once: without a limit glibc gives each its own heap on any machine of
  // eight cores or more, and eight at least on the smallest.
  EXPECT_LE(heaps_while_threads_hold_buffers(64), 2);
}

}  // namespace
}  // namespace quor::platform
