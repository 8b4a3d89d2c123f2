#include "localfs/crc32.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/aligned_buffer.h"
#include "platform/text.h"

uint32_t File_CRC32(const std::string& path, uint32_t& crc_out) {
  crc_out = 0;
  int fd = open(To_System_Path(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return static_cast<uint32_t>(errno);

  // Each read costs by the size asked for as well as by what it delivers, and most files are
  // small: start with small reads and move to large ones, which read fastest, once a read
  // fills its block. One buffer per thread serves every call, page-aligned: the kernel copies
  // into a misaligned buffer at a fraction of the speed.
  thread_local Aligned_Buffer block(CRC_READ_SIZE);
  size_t read_size = CRC_SMALL_READ_SIZE;
  uint32_t crc = 0;
  uint32_t status = 0;
  for (;;) {
    ssize_t got = read(fd, block.get(), read_size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // A directory opens here, unlike on systems where it counts as a file that cannot be
      // opened; its first read says so. Any other read failing midway ends the file quietly
      // with the CRC of what came before.
      if (errno == EISDIR) status = EISDIR;
      break;
    }
    if (got == 0) break;
    crc = libdeflate_crc32(crc, block.get(), static_cast<size_t>(got));
    if (static_cast<size_t>(got) == read_size && read_size < CRC_READ_SIZE) {
      read_size = CRC_READ_SIZE;
      posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
  }
  close(fd);
  crc_out = crc;
  return status;
}
