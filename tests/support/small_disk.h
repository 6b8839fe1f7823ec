#pragma once
// A file system that really fills up: a small tmpfs mounted on a fresh folder for the length of a
// test (the machine's tests run as root; elsewhere the mount fails and the test skips).
#include <cstdint>
#include <string>

#include "support/temp_dir.h"

namespace quor::test {

class SmallDisk {
 public:
  explicit SmallDisk(const std::string& size);  // "1m", "300k": tmpfs's own size syntax
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // False when it could not be mounted; `why` says why.
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::string& path() const { return mount_point_; }
  // Grows or shrinks it; false with `why` set when the system refuses.
  bool resize(const std::string& size);
  // Bytes a user may still write on it.
  std::uint64_t available() const;
  // Fills it up to `leave` free bytes with a file of its own; removed by unfill().
  void fill_leaving(std::uint64_t leave);
  void unfill();

 private:
  TempDir scratch_;
  std::string mount_point_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace quor::test
