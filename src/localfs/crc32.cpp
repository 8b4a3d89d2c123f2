#include "localfs/crc32.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/aligned_buffer.h"
#include "platform/file_descriptor.h"
#include "platform/file_info.h"
#include "platform/files.h"
#include "platform/text.h"

namespace {

// A large file is read in two halves at once, each by its own thread, and the two CRC-32s are
// joined: reading from the page cache and computing the CRC-32 are about as fast as each other,
// so one thread reaches only half the read speed. Each thread reads and computes its own bytes;
// handing blocks from a reading thread to a computing one cost more than it saved whenever the
// two ran on processors that share no cache.

// The CRC-32 of two pieces joined, from the CRC-32 of each and the length of the second.
// zlib takes the length as a long, which has 32 bits on Windows: a longer one is split into
// parts whose shifts are multiplied together.
uint32_t Combine_Crc32(uint32_t first, uint32_t second, int64_t second_length) {
  if (second_length <= std::numeric_limits<z_off_t>::max()) {
    return static_cast<uint32_t>(crc32_combine(first, second, static_cast<z_off_t>(second_length)));
  }
  constexpr z_off_t STEP = z_off_t{1} << 30;
  const uLong step = crc32_combine_gen(STEP);
  uLong shift = crc32_combine_gen(static_cast<z_off_t>(second_length % STEP));
  for (int64_t left = second_length / STEP; left > 0; --left) {
    shift = crc32_combine_op(shift, 0, step);
  }
  return static_cast<uint32_t>(crc32_combine_op(first, second, shift));
}

// Continues `crc` over `fd` from `from`, reading up to `to` at most. Returns the bytes read:
// fewer than asked at the end of the file or after a failing read, which ends the range quietly.
int64_t Crc_Range(File_Handle fd, uint32_t& crc, int64_t from, int64_t to, unsigned char* block) {
  int64_t at = from;
  while (at < to) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(to - at, CRC_READ_SIZE));
    const int64_t got = Read_At(fd, block, want, at);
    if (got <= 0) break;
    crc = libdeflate_crc32(crc, block, static_cast<size_t>(got));
    at += got;
  }
  return at - from;
}

// The CRC-32 `crc` of the first `done` bytes of `fd` continued over the rest of it, whose size
// was `size`. Throws std::system_error when no thread can be started.
uint32_t Crc_Rest_Split(File_Handle fd, uint32_t crc, int64_t done, int64_t size,
                        unsigned char* block) {
  const int64_t half =
      done + (size - done) / 2 / static_cast<int64_t>(CRC_READ_SIZE) * CRC_READ_SIZE;
  uint32_t tail_crc = 0;
  int64_t tail_length = 0;
  std::thread tail([&] {
    Aligned_Buffer tail_block(CRC_READ_SIZE);
    // To the end, whatever it is now: a file that grew meanwhile is read whole.
    tail_length = Crc_Range(fd, tail_crc, half, std::numeric_limits<int64_t>::max(),
                            tail_block.get());
  });
  const int64_t head_length = Crc_Range(fd, crc, done, half, block);
  tail.join();
  // A head cut short (the file shrank, or a read failed) ends the file there.
  if (head_length < half - done) return crc;
  return static_cast<uint32_t>(Combine_Crc32(crc, tail_crc, tail_length));
}

}  // namespace

uint32_t File_CRC32(const std::string& path, uint32_t& crc_out) {
  crc_out = 0;
  // A FIFO at the name must not hold the open until someone writes into it; it is no regular
  // file and is not read.
  File_Descriptor file = Open_For_Reading(To_System_Path(path), OPEN_NO_WAIT);
  if (!file.Valid()) return static_cast<uint32_t>(errno);
  return Descriptor_CRC32(file.Get(), crc_out);
}

uint32_t Descriptor_CRC32(File_Handle fd, uint32_t& crc_out) {
  crc_out = 0;
  File_Info info;
  if (!Info_Of(fd, info)) return static_cast<uint32_t>(errno);
  // A directory opens here, unlike on systems where it counts as a file that cannot be opened.
  if (info.Is_Directory()) return EISDIR;
  // A FIFO or a device could deliver bytes for ever, or never.
  if (!info.Is_Regular()) return 0;

  // Each read costs by the size asked for as well as by what it delivers, and most files are
  // small: start with small reads and move to large ones, which read fastest, once a read
  // fills its block. One buffer per thread serves every call, page-aligned: the kernel copies
  // into a misaligned buffer at a fraction of the speed.
  thread_local Aligned_Buffer block(CRC_READ_SIZE);
  size_t read_size = CRC_SMALL_READ_SIZE;
  uint32_t crc = 0;
  int64_t done = 0;
  for (;;) {
    const int64_t got = Read_Some(fd, block.get(), read_size);
    // A read failing midway ends the file quietly with the CRC of what came before.
    if (got <= 0) break;
    crc = libdeflate_crc32(crc, block.get(), static_cast<size_t>(got));
    done += got;
    if (static_cast<size_t>(got) < read_size) {
      // A short read of a regular file is its end, as far as the size read before says: the
      // read that would only deliver 0 is spared. Files of the pseudo file systems have the
      // size 0 and may come in short pieces.
      if (info.size > 0 && done >= info.size) break;
      continue;
    }
    if (read_size < CRC_READ_SIZE) {
      read_size = CRC_READ_SIZE;
      Advise_Sequential(fd);
      if (info.size >= static_cast<int64_t>(CRC_PIPELINE_MIN_SIZE)) {
        try {
          crc = Crc_Rest_Split(fd, crc, done, info.size, block.get());
          break;
        } catch (const std::system_error&) {
          // No second thread to be had: go on with the plain loop.
        }
      }
    }
  }
  crc_out = crc;
  return 0;
}
