/* A Windows program that holds a file open as a game or an editor may, sharing it with nobody:
   hold_open <file> <mark> opens <file> for reading without any sharing, then writes "held" to
   <mark> so that a test knows, and keeps the file open until it is killed (at most DELAY_MS
   milliseconds). Exit code 2 when the file cannot be opened. */
#include <windows.h>

#ifndef DELAY_MS
#define DELAY_MS 600000
#endif

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  const HANDLE held = CreateFileW(argv[1], GENERIC_READ, 0, NULL, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, NULL);
  if (held == INVALID_HANDLE_VALUE) return 2;
  const HANDLE mark = CreateFileW(argv[2], GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, NULL);
  if (mark == INVALID_HANDLE_VALUE) return 2;
  DWORD written = 0;
  WriteFile(mark, "held", 4, &written, NULL);
  CloseHandle(mark);
  Sleep(DELAY_MS);
  CloseHandle(held);
  return 0;
}
