#include "transfer/download.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include "localfs/crc32.h"
#include "platform/aligned_buffer.h"
#include "platform/file_descriptor.h"
#include "platform/local_file_error.h"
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

int Download_To_File(Dual_Output& out, Temp_Dir& dir, const std::string& name,
                     Source_File* stream, uint32_t expected_crc) {
  if (stream == nullptr) return -1;
  const std::string target = dir.Path() + name;
  // glibc sizes a buffer of its own by the file system's block (often 4 KiB), whatever size is
  // asked for; so the buffer is ours (page-aligned, which the kernel copies fastest), and
  // outlives the file.
  Aligned_Buffer write_buffer(WRITE_BUFFER_BYTES);
  File_Descriptor created = dir.Create(name);
  std::unique_ptr<std::FILE, File_Closer> file(fdopen(created.Get(), "wb"));
  if (!file) throw Local_File_Error("cannot create", target, errno);
  created.Release();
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
  dir.Note_Written(name, fileno(file.get()));
  int closed = std::fclose(file.release());
  if (closed != 0) throw Local_File_Error("cannot write", target, errno != 0 ? errno : EIO);

  if (expected_crc == 0) return 0;
  uint32_t crc = 0;
  // A copy that cannot be read back has the CRC-32 0, as a file that cannot be opened has.
  File_Descriptor copy = dir.Open(name, "cannot read");
  if (copy.Get() >= 0) Descriptor_CRC32(copy.Get(), crc);
  return crc == expected_crc ? 0 : 1;
}
