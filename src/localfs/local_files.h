// The operations on files of the installation and of the temporary directory.
#pragma once

#include <cstdint>
#include <string>

#include "platform/system_time.h"

inline constexpr int LOCAL_SAME = 0;
inline constexpr int LOCAL_MISSING = 1;
inline constexpr int LOCAL_DIFFERS = 2;

// Ends the name of the new file that an installation across file systems writes beside its
// target before renaming it over the target.
inline constexpr const char* INSTALL_PART_SUFFIX = ".norvane-part";

// LOCAL_MISSING when nothing exists at `path`; otherwise LOCAL_SAME when its CRC-32 equals
// `expected_crc`, else LOCAL_DIFFERS (an unreadable file or a directory has the CRC-32 0).
int Compare_Local_File(const std::string& path, uint32_t expected_crc);

// Sets the last-write and last-access times of `path` to `time` read as local time. A year
// before 1900 changes nothing. Throws Local_File_Error when the times cannot be set.
void Set_File_Time(const std::string& path, const SYSTEMTIME& time);

// Puts the fetched copy `temp_path` in place of `target_path` in one step, with the copy's
// times and the target's old permission bits (a new target keeps the copy's), and removes the
// copy. Creates the target's
// missing parent directories. Returns true when the copy is gone afterwards; false, with the
// target untouched, when there was no copy. Throws Local_File_Error when the target cannot be
// replaced; the target then keeps its old content.
bool Install_File(const std::string& temp_path, const std::string& target_path);
