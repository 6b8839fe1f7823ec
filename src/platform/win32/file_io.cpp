// Whole-file and streamed reads and writes: FileWriter, FileReader and the helpers built on them.
#include <string>
#include <vector>

#include "platform/block_reads.h"
#include "platform/platform.h"
#include "platform/win32/win32_io.h"

namespace quor::platform {

// ---- FileWriter --------------------------------------------------------------------------------

FileWriter::~FileWriter() { win32::close_quietly(handle_); }

bool FileWriter::open(const std::string& path) {
  win32::close_quietly(handle_);
  failed_ = false;
  path_ = path;
  handle_ = win32::to_record(win32::create_fresh_file(path));
  return handle_ != -1;
}

bool FileWriter::write(const void* data, std::size_t length) {
  if (handle_ == -1 || !win32::io_allowed(testing::IoOperation::write, path_) ||
      !win32::write_all(win32::from_record(handle_), data, length)) {
    failed_ = true;
    return false;
  }
  return true;
}

// Windows files have no read, write and execute bits: their rights are an access list, which a new
// file takes from its folder as the file it replaces once did. Nothing to set, nothing refused.
bool FileWriter::set_mode(std::uint32_t) { return handle_ != -1; }

bool FileWriter::sync_and_close() {
  if (handle_ == -1) return false;
  const HANDLE file = win32::from_record(handle_);
  const bool synced =
      win32::io_allowed(testing::IoOperation::sync, path_) && ::FlushFileBuffers(file);
  const bool closed = ::CloseHandle(file) != 0;
  handle_ = -1;
  return synced && closed && !failed_;
}

bool FileWriter::close() {
  if (handle_ == -1) return false;
  const bool closed = ::CloseHandle(win32::from_record(handle_)) != 0;
  handle_ = -1;
  return closed && !failed_;
}

// ---- FileReader --------------------------------------------------------------------------------

FileReader::~FileReader() { close(); }

bool FileReader::open(const std::string& path) {
  close();
  handle_ = win32::to_record(win32::open_regular(path, false));
  if (handle_ == -1) failure_ = win32::read_failure_of(::GetLastError());
  return handle_ != -1;
}

long long FileReader::read_at(std::uint64_t offset, void* buffer, std::size_t length) {
  if (handle_ == -1) return -1;
  const long long got = win32::read_full(win32::from_record(handle_), buffer, length, &offset);
  // ERROR_LOCK_VIOLATION: another program has locked these bytes.
  if (got < 0) failure_ = win32::read_failure_of(::GetLastError());
  return got;
}

bool FileReader::info(FileInfo& info) {
  // Not GetFileInformationByHandle, which asks for the volume's serial number as well (a round
  // trip to the mount manager under Wine, for every file a check reads).
  const HANDLE file = win32::from_record(handle_);
  FILE_STANDARD_INFO standard{};
  FILE_BASIC_INFO basic{};
  if (handle_ == -1 ||
      !::GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard) ||
      !::GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)) {
    return false;
  }
  info.is_directory = false;
  info.is_regular = true;  // open() takes nothing else
  info.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
  info.mtime = static_cast<std::uint64_t>(basic.LastWriteTime.QuadPart);
  return true;
}

void FileReader::close() {
  win32::close_quietly(handle_);
  handle_ = -1;
  failure_ = ReadFailure::none;
}

// ---- Whole files -------------------------------------------------------------------------------

namespace {

// `error_code`, when given, receives the Windows error code of the first step that failed.
bool write_atomically(const std::string& path, const std::string& temp, std::string_view bytes,
                      std::uint32_t* error_code) {
  DWORD error = ERROR_SUCCESS;
  // The error is read right after the call that failed, before anything else can change it.
  const auto step = [&error](bool ok) {
    if (!ok && error == ERROR_SUCCESS) {
      error = ::GetLastError() != ERROR_SUCCESS ? ::GetLastError() : ERROR_WRITE_FAULT;
    }
    return ok;
  };
  FileWriter writer;
  bool ok = step(writer.open(temp));
  ok = ok && step(writer.write(bytes.data(), bytes.size()));
  ok = step(writer.sync_and_close()) && ok;
  std::uint32_t rename_error = ERROR_SUCCESS;
  if (ok && !replace_file(temp, path, &rename_error)) {
    ok = false;
    error = rename_error;
  }
  if (!ok) {
    ::DeleteFileW(win32::wide_path(temp).c_str());
    if (error_code != nullptr) *error_code = error;
  }
  return ok;
}

}  // namespace

bool write_file_atomically(const std::string& path, std::string_view bytes) {
  return write_atomically(path, path + ".tmp", bytes, nullptr);
}

bool write_shared_file_atomically(const std::string& path, std::string_view bytes,
                                  std::uint32_t& error_code) {
  const std::string temp = path + "." + std::to_string(::GetCurrentProcessId()) + ".tmp";
  return write_atomically(path, temp, bytes, &error_code);
}

std::string describe_os_error(std::uint32_t error_code) {
  wchar_t* text = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error_code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring words = length != 0 && text != nullptr ? std::wstring(text, length) : L"";
  if (text != nullptr) ::LocalFree(text);
  while (!words.empty() && (words.back() == L'.' || words.back() == L' ' ||
                            words.back() == L'\r' || words.back() == L'\n')) {
    words.pop_back();
  }
  if (words.empty()) return "Windows error " + std::to_string(error_code);
  return win32::wide_to_utf8(words);
}

bool write_file_atomically(const std::string& path, std::string_view bytes, std::uint32_t) {
  // A mode means nothing here (see FileWriter::set_mode): the new file gets its folder's rights.
  return write_file_atomically(path, bytes);
}

namespace win32 {

bool read_open_file(HANDLE file, const std::string& path, std::uint64_t max_bytes,
                    std::string& out) {
  LARGE_INTEGER size{};
  bool ok = ::GetFileSizeEx(file, &size) && static_cast<std::uint64_t>(size.QuadPart) <= max_bytes;
  std::string content;
  if (ok) {
    content.reserve(static_cast<std::size_t>(size.QuadPart));
    // The size is only a hint (the file may grow): read until the end, but never keep more than
    // the caller allows.
    std::vector<char> block(65536);
    for (;;) {
      const long long got = io_allowed(testing::IoOperation::read, path)
                                ? read_full(file, block.data(), block.size())
                                : -1;
      if (got < 0 || content.size() + static_cast<std::uint64_t>(got) > max_bytes) {
        ok = false;
        break;
      }
      if (got == 0) break;
      content.append(block.data(), static_cast<std::size_t>(got));
    }
  }
  ::CloseHandle(file);
  if (ok) out = std::move(content);
  return ok;
}

}  // namespace win32

bool read_file(const std::string& path, std::string& out, std::uint64_t max_bytes) {
  const HANDLE file = win32::open_regular(path, false);
  if (file == INVALID_HANDLE_VALUE) return false;
  return win32::read_open_file(file, path, max_bytes, out);
}

bool read_file_blocks(const std::string& path, std::size_t block_size,
                      const std::function<bool(const unsigned char*, std::size_t)>& on_block) {
  if (block_size == 0) return false;
  const HANDLE file = win32::open_regular(path, false, FILE_FLAG_SEQUENTIAL_SCAN);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool ok = read_in_blocks(
      block_size,
      [&](unsigned char* buffer, std::size_t length) -> long long {
        return win32::io_allowed(testing::IoOperation::read, path)
                   ? win32::read_full(file, buffer, length)
                   : -1;
      },
      on_block);
  ::CloseHandle(file);
  return ok;
}

}  // namespace quor::platform
