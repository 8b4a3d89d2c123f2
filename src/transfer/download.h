// Copies a source's open file into a local file, with progress dots and a CRC-32 check.
#pragma once

#include <cstdint>
#include <string>

#include "run/dual_output.h"
#include "transfer/file_source.h"

// Reads `stream` in blocks of at most 1024 bytes into `target` (created or truncated), one "."
// per block that delivered data. Returns 0 when copied and the CRC-32 matches `expected_crc` or
// `expected_crc` is 0; 1 when it differs; -1 when `stream` is null. Throws Internet_Error or
// Local_File_Error from the stream, Local_File_Error when `target` cannot be written; the target
// then keeps what was written.
int Download_To_File(Dual_Output& out, std::string target, Source_File* stream,
                     uint32_t expected_crc);
