// Copies a source's open file into a local file, with progress dots and a CRC-32 check.
#pragma once

#include <cstdint>
#include <string>

#include "localfs/temp_dir.h"
#include "run/dual_output.h"
#include "transfer/file_source.h"

// Reads `stream` in blocks of at most 1024 bytes into the file `name` of `dir`, created afresh
// (Temp_Dir::Create), one "." per block that delivered data. Returns 0 when copied and the
// CRC-32 of the copy read back matches `expected_crc` or `expected_crc` is 0; 1 when it differs;
// -1 when `stream` is null, touching no file. Throws Internet_Error or Local_File_Error from the
// stream, Local_File_Error when the copy cannot be created or written (it then keeps what was
// written) or was replaced before it was read back.
int Download_To_File(Dual_Output& out, Temp_Dir& dir, const std::string& name,
                     Source_File* stream, uint32_t expected_crc);
