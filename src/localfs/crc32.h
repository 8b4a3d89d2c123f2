// CRC-32 of a local file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/file_descriptor.h"

// Bytes asked of each read: bench/crc_bench.cpp shows smaller reads slower and larger ones
// no faster.
inline constexpr size_t CRC_READ_SIZE = 1024 * 1024;
// The first read of each file, so that small files cost small reads.
inline constexpr size_t CRC_SMALL_READ_SIZE = 64 * 1024;
// Files of this size and more are read in two halves at once, on two threads.
inline constexpr size_t CRC_PIPELINE_MIN_SIZE = 16 * 1024 * 1024;

// Reads the file at `path` front to back and puts its standard CRC-32 into `crc_out`. Returns 0
// when the file was opened (a read failing midway leaves the CRC of the bytes read before), else
// the errno of the failed open with `crc_out` 0; a directory gives EISDIR and 0. An empty file
// gives 0 too, and so does anything that is not a regular file (a FIFO, a device): it is opened
// without waiting and never read.
uint32_t File_CRC32(const std::string& path, uint32_t& crc_out);

// The same for the open file `file`, read from its current offset; 0 or the errno of a failed
// status query, EISDIR for a directory.
uint32_t Descriptor_CRC32(File_Handle file, uint32_t& crc_out);
