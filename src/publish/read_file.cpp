#include "publish/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_descriptor.h"

int Read_Whole_File(const std::string& path, uint64_t max, std::string& out) {
  File_Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.Get() < 0) return errno;
  struct stat info {};
  if (fstat(file.Get(), &info) != 0) return errno;
  if (S_ISDIR(info.st_mode)) return EISDIR;
  if (static_cast<uint64_t>(info.st_size) > max) return EFBIG;
  out.clear();
  out.reserve(static_cast<size_t>(info.st_size));
  char block[64 * 1024];
  for (;;) {
    ssize_t got = read(file.Get(), block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return 0;
    // A file that grows while it is read is held to the same limit.
    if (out.size() + static_cast<size_t>(got) > max) return EFBIG;
    out.append(block, static_cast<size_t>(got));
  }
}

int Measure_File(const std::string& path, size_t head_max, std::string& head, uint32_t& crc,
                 Sha256_Digest& sha256, uint64_t& size) {
  File_Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.Get() < 0) return errno;
  head.resize(head_max);
  size_t got = 0;
  while (got < head_max) {
    const ssize_t count = pread(file.Get(), head.data() + got, head_max - got,
                                static_cast<off_t>(got));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return errno;
    if (count == 0) break;
    got += static_cast<size_t>(count);
  }
  head.resize(got);
  // pread leaves the offset at the start for the whole file's pass.
  return Descriptor_CRC32_SHA256(file.Get(), crc, sha256, size);
}
