// Reads a regular file front to back in blocks, for the small text readers of the platform.
#pragma once

#include <functional>
#include <string>
#include <string_view>

// Hands the bytes of the regular file at the system path `path` to `consume`, one block at a
// time, until the end or until `consume` returns false. Returns true when the file
// was read to its end or `consume` stopped; false when it is missing, is not a regular file
// (a directory or a pipe reads as missing) or a read fails.
bool Read_Blocks(const std::string& path, const std::function<bool(std::string_view)>& consume);
