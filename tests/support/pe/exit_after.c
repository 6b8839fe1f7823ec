/* A Windows program that stands in for engine.exe under Wine: waits DELAY_MS milliseconds, then
   ends with EXIT_CODE, both fixed when it is compiled. */
#include <windows.h>

int main(void) {
  Sleep(DELAY_MS);
  ExitProcess(EXIT_CODE);
  return 0;
}
