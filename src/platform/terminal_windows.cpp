/*
 * Asks on the console itself: it opens both console handles, switches echo off, reads the line,
 * then puts the saved mode back and closes both.
 */
#include "platform/terminal.h"

#include <windows.h>

#include <cstring>

int Ask_At_Terminal(const char* prompt, size_t max, std::string& answer) {
  // The console itself, even when the standard streams are files or pipes.
  HANDLE input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (input == INVALID_HANDLE_VALUE) return -1;
  HANDLE output = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                              nullptr);
  DWORD saved = 0;
  if (output == INVALID_HANDLE_VALUE || !GetConsoleMode(input, &saved)) {
    CloseHandle(input);
    if (output != INVALID_HANDLE_VALUE) CloseHandle(output);
    return -1;
  }
  // Line input is forced on, so that a read waits until Enter is pressed.
  SetConsoleMode(input, (saved | ENABLE_LINE_INPUT) & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  DWORD written = 0;
  // A failed prompt skips the reading loop but still passes through the steps below that restore
  // the mode and close the handles.
  int result = WriteConsoleA(output, prompt, static_cast<DWORD>(std::strlen(prompt)), &written,
                             nullptr)
                   ? 0
                   : -1;
  answer.clear();
  char c = 0;
  DWORD got = 0;
  while (result == 0 && ReadConsoleA(input, &c, 1, &got, nullptr) && got == 1) {
    if (c == '\n' || c == '\r') break;
    if (answer.size() < max) answer += c;
  }
  // The rest of the line, its line feed after the carriage return included.
  FlushConsoleInputBuffer(input);
  // The mode belongs to the console, not to this handle, so without this the shell would be left
  // without echo.
  SetConsoleMode(input, saved);
  if (!WriteConsoleA(output, "\r\n", 2, &written, nullptr)) result = -1;
  CloseHandle(input);
  CloseHandle(output);
  return result;
}
