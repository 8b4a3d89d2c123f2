// How many more files and sockets the process may open.
#pragma once

// The descriptors the process may still open under its limit (RLIMIT_NOFILE): the limit less
// those open now. A large number when there is no limit, or it cannot be read.
int Spare_Descriptors();

// After an open that failed with `error`: when the process had no descriptor to spare (the
// comparisons ahead and the downloads share a few under a low limit), waits a moment for one to
// be closed and gives true, to try again; `tries` counts the waits of one open, which give up
// after about ten seconds.
bool Wait_For_Descriptor(int error, int& tries);
