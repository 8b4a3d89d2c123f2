/*
 * Starts write-out of the whole file: offset 0 with length 0 reaches to its end.
 */
#include "platform/writeback.h"

#include <fcntl.h>

void Start_Writeback(File_Handle file) { sync_file_range(file, 0, 0, SYNC_FILE_RANGE_WRITE); }
