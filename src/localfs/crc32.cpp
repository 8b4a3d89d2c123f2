#include "localfs/crc32.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/text.h"

uint32_t File_CRC32(const std::string& path, uint32_t& crc_out) {
  crc_out = 0;
  int fd = open(To_System_Path(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return static_cast<uint32_t>(errno);

  // A directory opens here, unlike on systems where it counts as a file that cannot be opened;
  // report it the same way.
  struct stat info {};
  if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    close(fd);
    return EISDIR;
  }
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  // Heap, not stack, for a block this size.
  std::unique_ptr<unsigned char[]> block(new unsigned char[CRC_READ_SIZE]);
  uint32_t crc = 0;
  for (;;) {
    ssize_t got = read(fd, block.get(), CRC_READ_SIZE);
    if (got < 0 && errno == EINTR) continue;
    // A read failing midway ends the file quietly with the CRC of what came before.
    if (got <= 0) break;
    crc = libdeflate_crc32(crc, block.get(), static_cast<size_t>(got));
  }
  close(fd);
  crc_out = crc;
  return 0;
}
