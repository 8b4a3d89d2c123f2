#include "transfer/download.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include "localfs/crc32.h"
#include "platform/aligned_buffer.h"
#include "platform/local_file_error.h"
#include "platform/text.h"
#include "platform/writeback.h"

namespace {
constexpr size_t BLOCK_BYTES = 1024;
// Blocks are small; writing each straight to the system would cost a call per kilobyte.
constexpr size_t WRITE_BUFFER_BYTES = 64 * 1024;

struct File_Closer {
  // Only reached on an exception's way out: the copy keeps what was written so far.
  void operator()(std::FILE* file) const { std::fclose(file); }
};
}  // namespace

int Download_To_File(Dual_Output& out, std::string target, Source_File* stream,
                     uint32_t expected_crc) {
  if (stream == nullptr) return -1;
  // glibc sizes a buffer of its own by the file system's block (often 4 KiB), whatever size is
  // asked for; so the buffer is ours (page-aligned, which the kernel copies fastest), and
  // outlives the file.
  Aligned_Buffer write_buffer(WRITE_BUFFER_BYTES);
  std::unique_ptr<std::FILE, File_Closer> file(std::fopen(To_System_Path(target).c_str(), "wb"));
  if (!file) throw Local_File_Error("cannot create", target, errno);
  std::setvbuf(file.get(), reinterpret_cast<char*>(write_buffer.get()), _IOFBF,
               WRITE_BUFFER_BYTES);

  char block[BLOCK_BYTES];
  for (;;) {
    size_t count = stream->Read(block, sizeof block);
    if (count == 0) break;
    errno = 0;
    if (std::fwrite(block, 1, count, file.get()) != count) {
      throw Local_File_Error("cannot write", target, errno != 0 ? errno : EIO);
    }
    out.Progress('.');
  }
  // The last buffered bytes reach the disk here; a full disk may only show now.
  errno = 0;
  if (std::fflush(file.get()) != 0) {
    throw Local_File_Error("cannot write", target, errno != 0 ? errno : EIO);
  }
  // The copy heads for the disk while the next file downloads; installing it over the old one
  // later would otherwise wait for that.
  Start_Writeback(fileno(file.get()));
  int closed = std::fclose(file.release());
  if (closed != 0) throw Local_File_Error("cannot write", target, errno != 0 ? errno : EIO);

  if (expected_crc == 0) return 0;
  uint32_t crc = 0;
  File_CRC32(target, crc);
  return crc == expected_crc ? 0 : 1;
}
