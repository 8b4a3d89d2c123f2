/*
 * Gives each Path_Kind a fixed phrase for messages; PATH_UNKNOWN and a value outside the enum both
 * leave the switch and become "something else".
 */
#include "platform/path_status.h"

const char* Path_Kind_Words(Path_Kind kind) {
  switch (kind) {
    case PATH_ABSENT:
      return "nothing";
    case PATH_REGULAR:
      return "a regular file";
    case PATH_DIRECTORY:
      return "a directory";
    case PATH_LINK:
      return "a symbolic link";
    case PATH_DEVICE:
      return "a device";
    case PATH_FIFO:
      return "a FIFO";
    case PATH_SOCKET:
      return "a socket";
    case PATH_UNKNOWN:
      break;
  }
  return "something else";
}
