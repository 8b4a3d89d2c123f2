// Reading a whole file of the publisher's into memory.
#pragma once

#include <cstdint>
#include <string>

// Reads the regular file at `path` into `out`. Returns 0; the errno of a failed open or read;
// EFBIG, with `out` unspecified, when it holds more than `max` bytes.
int Read_Whole_File(const std::string& path, uint64_t max, std::string& out);
