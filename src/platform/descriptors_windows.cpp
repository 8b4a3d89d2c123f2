#include "platform/descriptors.h"

// A Windows process may hold some sixteen million handles, files and sockets alike: no run
// comes near that, and an open never fails for want of one.
int Spare_Descriptors() { return 1 << 20; }

bool Wait_For_Descriptor(int, int&) { return false; }
