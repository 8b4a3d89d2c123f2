// Holds a file open without sharing, as a program that uses it does, until its standard input
// ends: the end-to-end tests under Wine install over it. Prints "held" once it holds the file.
// Usage: hold_file.exe PATH
#include <windows.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: hold_file PATH\n");
    return 2;
  }
  HANDLE file = CreateFileW(argv[1], GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "hold_file: cannot open: error %lu\n", GetLastError());
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  char input = 0;
  while (std::fread(&input, 1, 1, stdin) == 1) {
  }
  CloseHandle(file);
  return 0;
}
