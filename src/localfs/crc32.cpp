#include "localfs/crc32.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <unistd.h>

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/aligned_buffer.h"
#include "platform/text.h"

namespace {

// Large files are read on a second thread while this one computes: reading from the page cache
// and computing the CRC-32 are about as fast as each other, so together they take about as long
// as one of them alone.
constexpr size_t PIPELINE_BLOCKS = 4;
constexpr size_t PIPELINE_BLOCK_SIZE = CRC_READ_SIZE;

// The CRC-32 `crc` continued over the rest of `fd`, front to back. A failing read ends the file
// quietly, as in the plain loop. Throws std::system_error when no thread can be started.
uint32_t Crc_Rest_Pipelined(int fd, uint32_t crc) {
  struct Slot {
    Aligned_Buffer block{PIPELINE_BLOCK_SIZE};
    ssize_t got = 0;
  };
  std::array<Slot, PIPELINE_BLOCKS> slots;
  std::mutex mutex;
  std::condition_variable changed;
  size_t produced = 0;
  size_t consumed = 0;
  // Who is asleep on `changed`: a wake-up is only paid for when someone waits.
  bool reader_waits = false;
  bool computer_waits = false;

  std::thread reader([&] {
    for (;;) {
      {
        std::unique_lock lock(mutex);
        reader_waits = true;
        changed.wait(lock, [&] { return produced - consumed < PIPELINE_BLOCKS; });
        reader_waits = false;
      }
      Slot& slot = slots[produced % PIPELINE_BLOCKS];
      do {
        slot.got = read(fd, slot.block.get(), PIPELINE_BLOCK_SIZE);
      } while (slot.got < 0 && errno == EINTR);
      bool wake = false;
      {
        std::lock_guard lock(mutex);
        ++produced;
        wake = computer_waits;
      }
      if (wake) changed.notify_all();
      if (slot.got <= 0) return;
    }
  });
  for (;;) {
    {
      std::unique_lock lock(mutex);
      computer_waits = true;
      changed.wait(lock, [&] { return produced > consumed; });
      computer_waits = false;
    }
    Slot& slot = slots[consumed % PIPELINE_BLOCKS];
    if (slot.got <= 0) break;
    crc = libdeflate_crc32(crc, slot.block.get(), static_cast<size_t>(slot.got));
    bool wake = false;
    {
      std::lock_guard lock(mutex);
      ++consumed;
      wake = reader_waits;
    }
    if (wake) changed.notify_all();
  }
  reader.join();
  return crc;
}

bool Is_Large(int fd) {
  struct stat info {};
  return fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= static_cast<off_t>(CRC_PIPELINE_MIN_SIZE);
}

}  // namespace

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
      if (Is_Large(fd)) {
        try {
          crc = Crc_Rest_Pipelined(fd, crc);
          break;
        } catch (const std::system_error&) {
          // No second thread to be had: go on with the plain loop.
        }
      }
    }
  }
  close(fd);
  crc_out = crc;
  return status;
}
