// The operations on files of the installation and of the temporary directory.
#pragma once

#include <cstdint>
#include <string>

#include "platform/directory.h"
#include "platform/file_descriptor.h"
#include "platform/file_info.h"
#include "platform/system_time.h"

inline constexpr int LOCAL_SAME = 0;
inline constexpr int LOCAL_MISSING = 1;
inline constexpr int LOCAL_DIFFERS = 2;

// LOCAL_MISSING when nothing exists at `path`; otherwise LOCAL_SAME when its CRC-32 equals
// `expected_crc`, else LOCAL_DIFFERS (an unreadable file, a directory, or anything that is not a
// regular file, such as a FIFO or a device, has the CRC-32 0).
int Compare_Local_File(const std::string& path, uint32_t expected_crc);

// Sets the last-write and last-access times of the open file `file` to `time` read as local
// time. A year before 1900 changes nothing, and so does a file system that cannot keep times
// (it refuses with EPERM or has no such operation). Throws Local_File_Error naming `path` when
// the times cannot be set otherwise.
void Set_File_Time(File_Handle file, const std::string& path, const SYSTEMTIME& time);

// Writes the open file `in`, from its current offset, into the new file `out`, then gives `out`
// the permission bits `permissions` and the times of `in_info` (on a file system that cannot
// keep them it keeps what it has). Returns 0, or the error number of the step that failed;
// `out` is closed either way, and a failed close counts, as the last write error may only show
// there.
int Copy_File_Into(File_Handle in, const File_Info& in_info, File_Descriptor out,
                   unsigned permissions);

// Where an installation puts a copy: the name `name` in the open directory `dir`.
struct Install_Target {
  const Directory* dir = nullptr;
  std::string name;
  // The target as the program spells it, for errors.
  std::string path;
  // The new file written beside the target when the copy is on another file system.
  std::string part_name;
};

// Puts the copy `copy_name` of the open directory `copy_dir`, open as `copy` with the status
// `copy_info`, in place of `target` in one step, never through a link that stands at the
// target's name: the link itself is replaced. The target gets the copy's times, and the
// permission bits 0777 (on Windows the read-only, hidden and system attributes) of an old
// regular file at its name; otherwise the copy's own, 0666 less the umask as the run creates
// it. Returns true when the copy is gone afterwards. Throws Local_File_Error naming
// `target.path` when the target cannot be replaced; the target then keeps its old content, and
// the copy stays.
bool Install_File(const Directory& copy_dir, const std::string& copy_name, File_Handle copy,
                  const File_Info& copy_info, const Install_Target& target);
