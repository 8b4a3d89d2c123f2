// Starting the write-out of a file's data without waiting for it.
#pragma once

#include "platform/file_descriptor.h"

// Asks the kernel to start writing the dirty data of the open file `file` to its disk and
// returns without waiting. A file renamed over another later finds its data allocated already,
// so the rename does not have to start that work itself. Failures are ignored: it is only a
// hint, and a system without such a call does nothing.
void Start_Writeback(File_Handle file);
