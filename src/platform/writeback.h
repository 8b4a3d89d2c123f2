// Starting the write-out of a file's data without waiting for it.
#pragma once

// Asks the kernel to start writing the dirty data of the open file `fd` to its disk and returns
// without waiting. A file renamed over another later finds its data allocated already, so the
// rename does not have to start that work itself. Failures are ignored: it is only a hint.
void Start_Writeback(int fd);
