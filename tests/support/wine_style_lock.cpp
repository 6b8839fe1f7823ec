/*
 * A Python child takes the lock and then creates a marker file, which the caller polls for.
 */
#include "support/wine_style_lock.h"

#include <unistd.h>

#include <filesystem>

namespace quor::test {

std::unique_ptr<BackgroundProcess> hold_wine_style_lock(const std::string& path) {
  const std::string held = path + ".held";
  auto holder = std::make_unique<BackgroundProcess>(std::vector<std::string>{
      "/usr/bin/python3", "-c",
      "import fcntl, sys, time\n"
      "f = open(sys.argv[1], 'r+')\n"
      "fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 0)\n"
      "open(sys.argv[2], 'w').close()\n"
      "time.sleep(60)\n",
      path, held});
  // 1000 waits of 10 ms make ten seconds; the marker appears only after lockf succeeded, so its
  // presence proves the lock.
  for (int i = 0; i < 1000 && !std::filesystem::exists(held); ++i) ::usleep(10000);
  if (!std::filesystem::exists(held)) return nullptr;
  std::filesystem::remove(held);
  return holder;
}

}  // namespace quor::test
