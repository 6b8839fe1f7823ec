/*
 * Mounts a tmpfs of limited size on a scratch folder and fills it on demand, so that writes there
 * run out of space. A failed mount does not throw but leaves the reason in why_. Check mounted()
 * first, because the other calls would then act on the file system that holds the scratch folder.
 */
#include "support/small_disk.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace quor::test {

namespace fs = std::filesystem;

SmallDisk::SmallDisk(const std::string& size)
    : scratch_("quor-small-disk"), mount_point_(scratch_ / "disk") {
  fs::create_directories(mount_point_);
  if (::mount("tmpfs", mount_point_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
    why_ = std::string("cannot mount a small tmpfs here (") + std::strerror(errno) +
           "); a full disk needs CAP_SYS_ADMIN";
    return;
  }
  mounted_ = true;
}

SmallDisk::~SmallDisk() {
  // MNT_DETACH takes the mount away even while files on it are open. This body runs before
  // scratch_ is destroyed.
  if (mounted_) ::umount2(mount_point_.c_str(), MNT_DETACH);
}

bool SmallDisk::resize(const std::string& size) {
  if (::mount("tmpfs", mount_point_.c_str(), "tmpfs", MS_REMOUNT, ("size=" + size).c_str()) == 0) {
    return true;
  }
  why_ = std::strerror(errno);
  return false;
}

std::uint64_t SmallDisk::available() const { return fs::space(mount_point_).available; }

void SmallDisk::fill_leaving(std::uint64_t leave) {
  const std::uint64_t free = available();
  if (free <= leave) return;
  std::ofstream filler(mount_point_ + "/filler", std::ios::binary | std::ios::app);
  const std::vector<char> block(64 * 1024, 'f');
  for (std::uint64_t left = free - leave; left > 0;) {
    const std::uint64_t n = std::min<std::uint64_t>(left, block.size());
    filler.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  // Pushes out buffered bytes so that a failed write shows in the check below.
  filler.flush();
  if (!filler) throw std::runtime_error("cannot fill the small disk");
}

void SmallDisk::unfill() { fs::remove(mount_point_ + "/filler"); }

}  // namespace quor::test
