#include "platform/standard_streams.h"

#include <windows.h>

// The C library of Windows keeps the numbers 0 to 2 for the standard streams even when the
// process has none of them, so a file it opens never takes their place.
void Open_Standard_Descriptors() {}

// A write to a pipe whose reader went away fails with an error there; no signal ends the
// process.
void Ignore_Broken_Pipes() {}

int Console_Columns() {
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (output == nullptr || output == INVALID_HANDLE_VALUE || !GetConsoleMode(output, &mode)) {
    return 0;
  }
  // The bar redraws its line with the terminal's control sequences, which a console takes
  // once asked to (Windows 10 and later); one that cannot gets the dots instead.
  if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0 &&
      !SetConsoleMode(output, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
    return 0;
  }
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(output, &info)) return 80;
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  return columns > 0 ? columns : 80;
}
