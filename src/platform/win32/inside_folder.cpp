// Files of a folder that other local users may write to: read without following a planted junction
// or link, and whether a path lies inside a folder, by the folders' identity (which ignores letter
// case as Windows' file systems do) rather than by their names.
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/win32_io.h"

namespace quor::platform {

namespace {

// The elements of a relative path, "/" and "\" alike. "." and "..", empty elements and ":" (a
// drive, or a stream of a file) are refused: nothing above or beside the folder is meant.
bool split_relative(const std::string& relative, std::vector<std::string>& elements) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t separator = relative.find_first_of("/\\", start);
    const std::string element = relative.substr(
        start, separator == std::string::npos ? separator : separator - start);
    if (element.empty() || element == "." || element == ".." ||
        element.find(':') != std::string::npos) {
      return false;
    }
    elements.push_back(element);
    if (separator == std::string::npos) return true;
    start = separator + 1;
  }
}

// Folders held open from their check until the file below them is read. Without delete sharing:
// while a handle is open, no one can rename the folder away, delete it or put a junction in its
// place, so the path keeps leading through the folders that were checked.
class HeldFolders {
 public:
  HeldFolders() = default;
  HeldFolders(const HeldFolders&) = delete;
  HeldFolders& operator=(const HeldFolders&) = delete;
  ~HeldFolders() {
    for (const HANDLE handle : handles_) ::CloseHandle(handle);
  }

  // Opens and holds the folder `path`. `follow`: a link or junction to it is followed (the folder
  // the player named); otherwise one is refused.
  bool hold(const std::wstring& path, bool follow) {
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    // Listing rights, because Windows keeps the sharing of an open only when it asks for data
    // access: a handle for attributes alone would not keep a rename out.
    const HANDLE handle = ::CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    handles_.push_back(handle);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info) ||
        !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      return false;
    }
    // Wine opens a Unix folder link as its target even when asked not to, and shows what it is
    // only by name; the name is held by now, so it still names what was opened.
    return follow || !win32::is_reparse_point(path);
  }

 private:
  std::vector<HANDLE> handles_;
};

// The root of a full path: "C:\" or "\\server\share\". A walk up never goes above it.
std::size_t root_length(const std::wstring& path) {
  if (path.size() >= 3 && path[1] == L':' && path[2] == L'\\') return 3;
  if (path.rfind(L"\\\\", 0) != 0) return 0;
  const std::size_t server_end = path.find(L'\\', 2);
  if (server_end == std::wstring::npos) return path.size();
  const std::size_t share_end = path.find(L'\\', server_end + 1);
  return share_end == std::wstring::npos ? path.size() : share_end + 1;
}

// The folder holding `path` (a full path); empty when `path` is a root.
std::wstring parent_of(std::wstring path) {
  const std::size_t root = root_length(path);
  while (path.size() > root && path.back() == L'\\') path.pop_back();
  if (path.size() <= root) return {};
  const std::size_t cut = path.find_last_of(L'\\');
  if (cut == std::wstring::npos) return {};
  return cut < root ? path.substr(0, root) : path.substr(0, cut);
}

// The folder holding the entry `full`, with its links and junctions resolved, so that each step up
// from it reaches the real parent. Folders of the path that no longer exist (a game still running
// from a folder since removed) are passed over. Empty when none exists.
std::wstring resolved_parent(const std::wstring& full) {
  for (std::wstring folder = parent_of(full); !folder.empty(); folder = parent_of(folder)) {
    const HANDLE handle = win32::open_folder(folder);
    if (handle == INVALID_HANDLE_VALUE) continue;
    const std::wstring resolved = win32::final_path_of(handle);
    ::CloseHandle(handle);
    return resolved;
  }
  return {};
}

}  // namespace

bool read_file_inside(const std::string& folder, const std::string& relative, std::string& out,
                      std::uint64_t max_bytes, std::uint32_t* mode) {
  std::vector<std::string> elements;
  if (folder.empty() || !split_relative(relative, elements)) return false;
  HeldFolders held;
  std::string path = folder;
  if (!held.hold(win32::wide_path(path), true)) return false;
  for (std::size_t i = 0; i + 1 < elements.size(); ++i) {
    path += "\\" + elements[i];
    if (!held.hold(win32::wide_path(path), false)) return false;
  }
  path += "\\" + elements.back();
  // open_regular opens a reparse point as itself and refuses it, as it refuses a folder or device.
  const HANDLE file = win32::open_regular(path, false);
  if (file == INVALID_HANDLE_VALUE) return false;
  if (!win32::read_open_file(file, path, max_bytes, out)) return false;
  // No read, write and execute bits on Windows (see FileWriter::set_mode): those of a file that
  // its owner may read and write and others may read.
  if (mode != nullptr) *mode = 0644;
  return true;
}

bool is_inside_folder(const std::string& path, const std::string& folder) {
  win32::FileIdentity wanted;
  if (path.empty() || folder.empty() ||
      !win32::folder_identity(win32::wide_path(folder), wanted)) {
    return false;
  }
  // Windows takes ".." away by name before it looks at any folder, so "junction\.." is the folder
  // holding the junction, not its target's parent.
  const std::wstring full = win32::full_path_of(win32::wide_path(path));
  if (full.empty()) return false;
  for (std::wstring current = resolved_parent(full); !current.empty();
       current = parent_of(current)) {
    win32::FileIdentity identity;
    if (win32::folder_identity(current, identity) && identity == wanted) return true;
  }
  return false;
}

}  // namespace quor::platform
