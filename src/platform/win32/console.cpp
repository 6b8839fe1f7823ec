// Arguments and console of the Windows launcher, a GUI program that also has console modes.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/win32_io.h"

namespace quor::platform {
namespace {

// Output redirected to a file or a pipe: the runtime's descriptor takes the handle, in text mode.
bool bind_redirected(DWORD which, FILE* stream) {
  const HANDLE handle = ::GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
      ::GetFileType(handle) == FILE_TYPE_UNKNOWN) {
    return false;
  }
  const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_TEXT);
  if (descriptor < 0) return false;
  std::fflush(stream);
  _dup2(descriptor, _fileno(stream));
  return true;
}

}  // namespace

std::vector<std::string> program_arguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (words == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(win32::wide_to_utf8(words[i]));
  ::LocalFree(words);
  return arguments;
}

void attach_console() {
  if (bind_redirected(STD_OUTPUT_HANDLE, stdout)) {
    bind_redirected(STD_ERROR_HANDLE, stderr);
    return;
  }
  // No parent console is fine: the text is lost and the exit code still tells the result.
  if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return;
  std::freopen("CONOUT$", "w", stdout);
  std::freopen("CONOUT$", "w", stderr);
}

}  // namespace quor::platform
