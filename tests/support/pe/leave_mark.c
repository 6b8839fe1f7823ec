/* A Windows program that stands in for engine.exe where a test must see that the game ran: it
   writes "ran" to game_ran.txt in its working folder (the client folder), waits DELAY_MS
   milliseconds, then ends with code EXIT_CODE (0 unless the build sets it). */
#include <windows.h>

#ifndef EXIT_CODE
#define EXIT_CODE 0
#endif

int main(void) {
  const HANDLE mark = CreateFileW(L"game_ran.txt", GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, NULL);
  if (mark != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    WriteFile(mark, "ran", 3, &written, NULL);
    CloseHandle(mark);
  }
  Sleep(DELAY_MS);
  ExitProcess(EXIT_CODE);
  return 0;
}
