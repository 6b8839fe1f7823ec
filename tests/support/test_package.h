#pragma once
// Packages of a test's own, installed by the system's real dpkg into a root of the test's own
// (dpkg --root): the files land below that root and dpkg's record of them in
// <root>/var/lib/dpkg, just as a player's packages land in "/" and /var/lib/dpkg.
#include <string>
#include <utility>
#include <vector>

namespace quor::test {

struct PackagedFile {
  std::string path;   // absolute, as the package names it ("/usr/bin/Quor_Launcher")
  std::string bytes;  // installed with mode 0755
};

// Builds the package `name` (version 1.0) holding `files` with dpkg-deb and installs it with
// dpkg into `root`. False, with `why` saying so, when this machine's dpkg cannot (none
// installed, or not run as root).
bool install_test_package(const std::string& root, const std::string& name,
                          const std::vector<PackagedFile>& files, std::string& why);

// Points the launcher's look-up of package files at `root` for the life of the object.
class ScopedPackageRoot {
 public:
  explicit ScopedPackageRoot(const std::string& root);
  ~ScopedPackageRoot();
  ScopedPackageRoot(const ScopedPackageRoot&) = delete;
  ScopedPackageRoot& operator=(const ScopedPackageRoot&) = delete;
};

}  // namespace quor::test
