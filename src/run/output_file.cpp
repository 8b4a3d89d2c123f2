/*
 * Decides whether a path may take a run's output, and writes or reads such a file as a whole.
 * Output_File_Refusal only looks and answers in words, so it can be asked early in a run;
 * Write_Output_File asks it again right before writing.
 */
#include "run/output_file.h"

#include <cerrno>
#include <iostream>

#include "localfs/atomic_file.h"
#include "platform/local_file_error.h"
#include "platform/path_status.h"
#include "platform/read_blocks.h"
#include "platform/text.h"

std::string Output_File_Refusal(const std::string& path) {
  if (path == STANDARD_OUTPUT_NAME) return "";
  const Path_Status status = Status_Of(To_System_Path(path));
  switch (status.kind) {
    case PATH_ABSENT:
    case PATH_REGULAR:
      return "";
    case PATH_UNKNOWN:
      return Local_File_Error("cannot write", path, status.error).what();
    default:
      return "cannot write " + path + ": " + Path_Kind_Words(status.kind) +
             ", not a regular file";
  }
}

void Write_Output_File(const std::string& path, std::string_view content) {
  if (path == STANDARD_OUTPUT_NAME) {
    std::cout.write(content.data(), static_cast<std::streamsize>(content.size()));
    std::cout.flush();
    // The flush comes before this test, so that a failure held back by buffering shows here.
    if (!std::cout) throw Local_File_Error("cannot write", "standard output", EIO);
    return;
  }
  // What stood there at the start may have been replaced since.
  if (const std::string refusal = Output_File_Refusal(path); !refusal.empty()) {
    const Path_Status status = Status_Of(To_System_Path(path));
    throw Local_File_Error("cannot write", path,
                           std::string(Path_Kind_Words(status.kind)) + ", not a regular file",
                           EEXIST);
  }
  Write_File_Atomically(path, content);
}

std::string Read_Small_File(const std::string& path, size_t max) {
  std::string text;
  bool too_big = false;
  const bool read = Read_Blocks(To_System_Path(path), [&](std::string_view bytes) {
    // Tested before the append, so text never grows past max. The part gathered until then is
    // dropped at the end, since half a file would pass for a whole one.
    if (text.size() + bytes.size() > max) {
      too_big = true;
      return false;
    }
    text.append(bytes);
    return true;
  });
  return read && !too_big ? text : std::string();
}
