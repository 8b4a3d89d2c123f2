// Reading a whole file of the publisher's into memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "localfs/sha256.h"

// Reads the regular file at `path` into `out`. Returns 0; the errno of a failed open or read;
// EFBIG, with `out` unspecified, when it holds more than `max` bytes.
int Read_Whole_File(const std::string& path, uint64_t max, std::string& out);

// Reads the regular file at `path` once: its first `head_max` bytes (fewer when it is shorter)
// into `head`, and the whole file's size, CRC-32 and SHA-256. Returns 0; the errno of a failed
// open or read.
int Measure_File(const std::string& path, size_t head_max, std::string& head, uint32_t& crc,
                 Sha256_Digest& sha256, uint64_t& size);
