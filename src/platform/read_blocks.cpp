#include "platform/read_blocks.h"

#include "platform/file_info.h"
#include "platform/files.h"

namespace {
constexpr size_t READ_BLOCK = 64 * 1024;
}  // namespace

bool Read_Blocks(const std::string& path, const std::function<bool(std::string_view)>& consume) {
  // A pipe put in the file's place must not stall the open; it is no regular file and is
  // refused below.
  File_Descriptor file = Open_For_Reading(path, OPEN_NO_WAIT);
  if (!file.Valid()) return false;
  File_Info info;
  if (!Info_Of(file.Get(), info) || !info.Is_Regular()) return false;

  char block[READ_BLOCK];
  for (;;) {
    const int64_t got = Read_Some(file.Get(), block, sizeof block);
    if (got < 0) return false;
    if (got == 0) return true;
    if (!consume(std::string_view(block, static_cast<size_t>(got)))) return true;
  }
}
