// Opening a folder in the desktop's file manager: xdg-open with the folder's file:// address,
// started the one way every program is (program_start.h: no shell, its standard streams on
// /dev/null, none of our other descriptors, a session of its own), and never left as a zombie of
// ours.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdlib>
#include <string>

#include "platform/page_host.h"
#include "platform/platform.h"
#include "platform/posix/posix_io.h"
#include "platform/posix/program_start.h"

namespace quor::platform {
namespace {

// file:// followed by the absolute path with every byte outside the unreserved set and "/"
// percent-encoded, so spaces, "#", "?" and non-ASCII names survive the trip.
std::string file_uri(const std::string& absolute_path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (const unsigned char c : absolute_path) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += hex[c >> 4];
      uri += hex[c & 0x0F];
    }
  }
  return uri;
}

}  // namespace

bool open_folder_in_desktop(const std::string& folder) {
  if (folder.empty()) return false;
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  char* resolved = ::realpath(folder.c_str(), nullptr);
  if (resolved == nullptr) return false;
  const std::string uri = file_uri(resolved);
  std::free(resolved);

  const std::string program = find_program("xdg-open");
  if (program.empty()) return false;
  const int null_fd = posix::open_retrying("/dev/null", O_WRONLY);
  if (null_fd < 0) return false;
  pid_t pid = -1;
  const int failure =
      posix::spawn_orphan({{program, uri}, environment_entries(), "", null_fd}, pid);
  posix::close_quietly(null_fd);
  return failure == 0;
}

}  // namespace quor::platform
