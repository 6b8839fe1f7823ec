// Which installed package keeps a file, by the package manager's own record: dpkg lists the files
// of every package it installed in <root>/var/lib/dpkg/info/<package>[:<arch>].list, one absolute
// path a line. That record belongs to root and is what dpkg itself goes by, so no user can make a
// file look packaged or not; a copy of the program elsewhere is nobody's package, and a package of
// another name (a distribution's own, a realm's) counts as well.
#include <dirent.h>

#include <mutex>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "platform/posix/posix_io.h"

namespace quor::platform {
namespace {

constexpr std::string_view kListSuffix = ".list";
// The longest list of a real system is a few MiB (kernel modules, TeX); a larger file is not one.
constexpr std::uint64_t kMaxListBytes = 64ULL * 1024 * 1024;

std::mutex root_lock;
std::string package_root = "/";

std::string current_root() {
  const std::lock_guard<std::mutex> lock(root_lock);
  return package_root;
}

// `entry` of a list, an absolute path, as a path of this system under `root`.
std::string under_root(const std::string& root, std::string_view entry) {
  std::string path = root;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path == "/") path.clear();
  return path + std::string(entry);
}

// The package of a list file's name: "quor-launcher:amd64.list" is the package quor-launcher.
std::string package_of_list(const std::string& file_name) {
  std::string package = file_name.substr(0, file_name.size() - kListSuffix.size());
  return package.substr(0, package.find(':'));
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// True when a line of `list` names `target` (a resolved path). Only lines that end in the
// target's own name are resolved: the same file under another spelling (/bin/x, which is
// /usr/bin/x on a merged /usr) is found, at the cost of a look at a few lines.
bool list_names(const std::string& root, const std::string& list, const std::string& target) {
  const std::string tail = "/" + posix::name_of(target);
  for (std::size_t at = list.find(tail); at != std::string::npos; at = list.find(tail, at + 1)) {
    const std::size_t end = at + tail.size();
    if (end != list.size() && list[end] != '\n') continue;
    const std::size_t line_feed = list.rfind('\n', at);
    const std::size_t start = line_feed == std::string::npos ? 0 : line_feed + 1;
    const std::string_view line(list.data() + start, end - start);
    if (line.front() == '/' && canonical_path(under_root(root, line)) == target) return true;
  }
  return false;
}

}  // namespace

void testing::set_package_root(const std::string& root) {
  const std::lock_guard<std::mutex> lock(root_lock);
  package_root = root.empty() ? "/" : root;
}

std::string package_owning_file(const std::string& path) {
  const std::string root = current_root();
  const std::string target = canonical_path(path);
  const std::string info = under_root(root, "/var/lib/dpkg/info");
  DIR* folder = ::opendir(info.c_str());
  if (folder == nullptr) return {};  // no dpkg here: nothing is its package
  std::string owner;
  while (owner.empty()) {
    const dirent* item = ::readdir(folder);
    if (item == nullptr) break;
    const std::string name = item->d_name;
    if (name.size() <= kListSuffix.size() || !ends_with(name, kListSuffix)) continue;
    std::string list;
    if (!read_file(info + "/" + name, list, kMaxListBytes)) continue;
    if (list_names(root, list, target)) owner = package_of_list(name);
  }
  ::closedir(folder);
  return owner;
}

}  // namespace quor::platform
