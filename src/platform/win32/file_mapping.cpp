// Files seen as memory (CreateFileMapping, MapViewOfFile).
#include <windows.h>

#include "platform/platform.h"
#include "platform/win32/win32_io.h"

namespace quor::platform {

FileMapping::~FileMapping() { close(); }

void FileMapping::close() {
  if (address_ != nullptr) ::UnmapViewOfFile(address_);
  address_ = nullptr;
  size_ = 0;
  writable_ = false;
}

bool FileMapping::map_for_reading(FileReader& reader) {
  close();
  const HANDLE file = win32::from_record(reader.handle_);
  FILE_STANDARD_INFO standard{};
  if (reader.handle_ == -1 ||
      !::GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard)) {
    return false;
  }
  const auto size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
  if (size == 0) return true;  // a mapping of nothing is refused, and needs nothing
  const HANDLE section = ::CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (section == nullptr) return false;
  // The view keeps the section, and with it the file, whose size nobody can change meanwhile.
  void* view = ::MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0);
  ::CloseHandle(section);
  if (view == nullptr) return false;
  address_ = view;
  size_ = size;
  return true;
}

bool FileMapping::write_back() {
  if (!writable_ || address_ == nullptr) return true;
  return ::FlushViewOfFile(address_, 0) != 0;
}

bool touch_mapped_memory(const std::function<void()>& touch) {
  touch();
  return true;
}

}  // namespace quor::platform
