// Reference for the benchmarks: reads each file named on standard input (one path a line) on
// one thread, front to back, and CRC-checks it with the same library the program uses. With
// "--read-only" it only reads. Each file is read in 64 KiB blocks, then in 1 MiB blocks once a
// read fills its block: on these machines a read costs by the size asked for, so that is the
// fastest way through a tree of mostly small files. Prints the number of files and the combined CRC, so the work
// cannot be optimised away.
#include <fcntl.h>
#include <libdeflate.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <memory>

int main(int argc, char** argv) {
  bool read_only = argc > 1 && std::strcmp(argv[1], "--read-only") == 0;
  // Page-aligned, as the program's own buffer is: the kernel copies into a misaligned buffer at
  // a fraction of the speed.
  const size_t buffer_size = 1 << 20;
  std::unique_ptr<char, decltype(&std::free)> buffer(
      static_cast<char*>(std::aligned_alloc(4096, buffer_size)), &std::free);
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
    size_t size = 64 * 1024;
    ssize_t got;
    while ((got = read(fd, buffer.get(), size)) > 0) {
      if (!read_only) crc = libdeflate_crc32(crc, buffer.get(), static_cast<size_t>(got));
      else crc ^= static_cast<unsigned char>(buffer.get()[0]);
      if (static_cast<size_t>(got) == size) size = buffer_size;
    }
    close(fd);
    combined ^= crc;
    ++files;
  }
  std::printf("%ld files, %08x\n", files, combined);
  return 0;
}
