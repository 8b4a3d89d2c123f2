#include "publish/read_file.h"

#include <cerrno>

#include "platform/file_descriptor.h"
#include "platform/file_info.h"
#include "platform/files.h"

int Read_Whole_File(const std::string& path, uint64_t max, std::string& out) {
  File_Descriptor file = Open_For_Reading(path);
  if (!file.Valid()) return errno;
  File_Info info;
  if (!Info_Of(file.Get(), info)) return errno;
  if (info.Is_Directory()) return EISDIR;
  if (static_cast<uint64_t>(info.size) > max) return EFBIG;
  out.clear();
  out.reserve(static_cast<size_t>(info.size));
  char block[64 * 1024];
  for (;;) {
    const int64_t got = Read_Some(file.Get(), block, sizeof block);
    if (got < 0) return errno;
    if (got == 0) return 0;
    // A file that grows while it is read is held to the same limit.
    if (out.size() + static_cast<size_t>(got) > max) return EFBIG;
    out.append(block, static_cast<size_t>(got));
  }
}

int Measure_File(const std::string& path, size_t head_max, std::string& head, uint32_t& crc,
                 Sha256_Digest& sha256, uint64_t& size) {
  File_Descriptor file = Open_For_Reading(path);
  if (!file.Valid()) return errno;
  head.resize(head_max);
  size_t got = 0;
  while (got < head_max) {
    const int64_t count =
        Read_At(file.Get(), head.data() + got, head_max - got, static_cast<int64_t>(got));
    if (count < 0) return errno;
    if (count == 0) break;
    got += static_cast<size_t>(count);
  }
  head.resize(got);
  // The whole file's pass starts at the beginning, wherever the reads of the head left it.
  if (!Seek_To(file.Get(), 0)) return errno;
  return Descriptor_CRC32_SHA256(file.Get(), crc, sha256, size);
}
