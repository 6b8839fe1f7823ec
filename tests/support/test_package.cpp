/*
 * Builds a throwaway .deb from files given in memory and installs it under a root folder chosen by
 * the test. The steps depend on each other: the tree is packed, an empty dpkg database is laid
 * out, then dpkg installs into it. ScopedPackageRoot separately directs the launcher's package
 * look-up to such a root.
 */
#include "support/test_package.h"

#include <filesystem>

#include "platform/platform.h"
#include "support/process_runner.h"
#include "support/temp_dir.h"

namespace quor::test {
namespace {

namespace fs = std::filesystem;

bool have_program(const std::string& path) { return fs::exists(path); }

}  // namespace

// Missing tools and failed dpkg runs give false with `why` set, while file system errors come out
// as exceptions. The tree and the .deb vanish with `build` on every return.
bool install_test_package(const std::string& root, const std::string& name,
                          const std::vector<PackagedFile>& files, std::string& why) {
  if (!have_program("/usr/bin/dpkg") || !have_program("/usr/bin/dpkg-deb")) {
    why = "this machine has no dpkg";
    return false;
  }
  TempDir build("quor-package");
  const std::string tree = build / "tree";
  write_file(tree + "/DEBIAN/control", "Package: " + name +
                                           "\nVersion: 1.0\nArchitecture: all\n"
                                           "Maintainer: Quor tests <tests@quor.invalid>\n"
                                           "Description: a package of the launcher's tests\n");
  for (const PackagedFile& file : files) {
    // Paths are absolute, so "/usr/bin/x" is appended to the tree without a separator.
    write_file(tree + file.path, file.bytes);
    fs::permissions(tree + file.path, fs::perms(0755));
  }
  const std::string deb = build / (name + ".deb");
  // --root-owner-group records root as the owner of the packed files, whoever runs the test.
  const ProcessOutput built =
      run_process("/usr/bin/dpkg-deb", {"--root-owner-group", "--build", tree, deb});
  if (built.exit_code != 0) {
    why = "dpkg-deb could not build the package: " + built.err;
    return false;
  }
  // An empty database of dpkg's own under the root, as a fresh system has.
  fs::create_directories(root + "/var/lib/dpkg/info");
  fs::create_directories(root + "/var/lib/dpkg/updates");
  // This truncates an existing status file: a second install into the same root starts with no
  // record of the first package.
  write_file(root + "/var/lib/dpkg/status", "");
  const ProcessOutput installed =
      run_process("/usr/bin/dpkg", {"--root=" + root, "--force-script-chrootless",
                                    "--log=/dev/null", "--install", deb});
  if (installed.exit_code != 0) {
    why = "dpkg could not install into a root of its own: " + installed.err;
    return false;
  }
  return true;
}

ScopedPackageRoot::ScopedPackageRoot(const std::string& root) {
  platform::testing::set_package_root(root);
}

// Returns to "/", not to the root set before, so these objects should not be nested.
ScopedPackageRoot::~ScopedPackageRoot() { platform::testing::set_package_root("/"); }

}  // namespace quor::test
