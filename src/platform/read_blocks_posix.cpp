#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_descriptor.h"
#include "platform/read_blocks.h"

namespace {
constexpr size_t READ_BLOCK = 64 * 1024;
}  // namespace

bool Read_Blocks(const std::string& path, const std::function<bool(std::string_view)>& consume) {
  // O_NONBLOCK keeps a pipe put in the file's place from stalling the open; it is no regular
  // file and is refused below.
  File_Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.Get() < 0) return false;
  struct stat status {};
  if (fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode)) return false;

  char block[READ_BLOCK];
  for (;;) {
    ssize_t got = read(file.Get(), block, sizeof block);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return true;
    if (!consume(std::string_view(block, static_cast<size_t>(got)))) return true;
  }
}
