#include "platform/writeback.h"

#include <fcntl.h>

void Start_Writeback(int fd) { sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }
