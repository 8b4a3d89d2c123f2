// Reference for the benchmarks: reads each file named on standard input (one path a line) on
// one thread, front to back, and CRC-checks it with the same library the program uses. With
// "--read-only" it only reads. Prints the number of files and the combined CRC, so the work
// cannot be optimised away.
#include <fcntl.h>
#include <libdeflate.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  bool read_only = argc > 1 && std::strcmp(argv[1], "--read-only") == 0;
  std::vector<char> buffer(1 << 20);
  std::string path;
  uint32_t combined = 0;
  long files = 0;
  while (std::getline(std::cin, path)) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::perror(path.c_str());
      return 1;
    }
    uint32_t crc = 0;
    ssize_t got;
    while ((got = read(fd, buffer.data(), buffer.size())) > 0) {
      if (!read_only) crc = libdeflate_crc32(crc, buffer.data(), static_cast<size_t>(got));
      else crc ^= static_cast<unsigned char>(buffer[0]);
    }
    close(fd);
    combined ^= crc;
    ++files;
  }
  std::printf("%ld files, %08x\n", files, combined);
  return 0;
}
