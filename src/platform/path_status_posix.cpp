/*
 * Answers questions about a path with system calls and hands failures back as errno values.
 * Status_Of and Target_Status_Of differ only in lstat against stat and share Status_From, which
 * sorts the mode bits into a kind. The two error checks return 0 for success, and File_Read_Error
 * really opens and reads the file.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_descriptor.h"
#include "platform/path_status.h"

namespace {

Path_Status Status_From(int result, const struct stat& info) {
  // Only ENOENT counts as absent, and it stays in `error` too; a failure such as EACCES gives
  // PATH_UNKNOWN. No call may come between the stat and this line, or errno could change.
  if (result != 0) return {errno == ENOENT ? PATH_ABSENT : PATH_UNKNOWN, errno};
  if (S_ISREG(info.st_mode)) return {PATH_REGULAR, 0};
  if (S_ISDIR(info.st_mode)) return {PATH_DIRECTORY, 0};
  if (S_ISLNK(info.st_mode)) return {PATH_LINK, 0};
  if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) return {PATH_DEVICE, 0};
  if (S_ISFIFO(info.st_mode)) return {PATH_FIFO, 0};
  if (S_ISSOCK(info.st_mode)) return {PATH_SOCKET, 0};
  return {PATH_UNKNOWN, EINVAL};
}

}  // namespace

Path_Status Status_Of(const std::string& path) {
  struct stat info {};
  const int result = lstat(path.c_str(), &info);
  return Status_From(result, info);
}

// For a link whose target is gone this gives PATH_ABSENT, where Status_Of gives PATH_LINK.
Path_Status Target_Status_Of(const std::string& path) {
  struct stat info {};
  const int result = stat(path.c_str(), &info);
  return Status_From(result, info);
}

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

int Directory_Write_Error(const std::string& path) {
  // The effective ids decide, as they do for the run's own writes; a read-only mount gives
  // EROFS even to root.
  return faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

int File_Read_Error(const std::string& path) {
  // Non-blocking, so that a FIFO in its place cannot hold the check up.
  File_Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.Get() < 0) return errno;
  struct stat info {};
  if (fstat(file.Get(), &info) != 0) return errno;
  // A directory opens read-only without an error, so only its mode tells it apart here.
  if (S_ISDIR(info.st_mode)) return EISDIR;
  if (!S_ISREG(info.st_mode)) return EINVAL;
  char byte = 0;
  // An empty file reads 0 bytes, which is no error.
  return read(file.Get(), &byte, 1) < 0 ? errno : 0;
}
