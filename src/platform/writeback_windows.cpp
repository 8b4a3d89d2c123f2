#include "platform/writeback.h"

// Windows writes a file's data out on its own, soon after the writes; there is no call to start
// it without waiting.
void Start_Writeback(File_Handle) {}
