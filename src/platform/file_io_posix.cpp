/*
 * Each function makes its POSIX calls and returns 0 or an errno value, handing results back
 * through reference parameters. The two functions that open a file for the caller hold it in a
 * local File_Descriptor and move it into `out` only after the last check, so a failure closes it
 * and leaves `out` as it was.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_io.h"

int Open_Regular_File(const std::string& path, File_Descriptor& out) {
  // O_NONBLOCK keeps a pipe at the name from stalling the open; it is refused below.
  File_Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (file.Get() < 0) return errno;
  struct stat info {};
  // The returned errno is copied before `file` is destroyed, so the close on the way out cannot
  // change it.
  if (fstat(file.Get(), &info) != 0) return errno;
  if (!S_ISREG(info.st_mode)) return EINVAL;
  out = std::move(file);
  return 0;
}

int Read_At(int fd, uint64_t offset, void* buffer, size_t size, size_t& got) {
  size_t done = 0;
  auto* bytes = static_cast<unsigned char*>(buffer);
  // pread may deliver less than asked before the end of the file, so only a 0 ends the loop early.
  // For 100 bytes with 60 delivered first, the next call asks for 40 at `offset` + 60; if that
  // gives 0, `got` is 60 and the result still 0. After an error `got` is not set.
  while (done < size) {
    const ssize_t part = pread(fd, bytes + done, size - done, static_cast<off_t>(offset + done));
    if (part < 0 && errno == EINTR) continue;
    if (part < 0) return errno;
    if (part == 0) break;
    done += static_cast<size_t>(part);
  }
  got = done;
  return 0;
}

int Read_Exactly_At(int fd, uint64_t offset, void* buffer, size_t size) {
  size_t got = 0;
  if (const int error = Read_At(fd, offset, buffer, size, got); error != 0) return error;
  return got == size ? 0 : EIO;
}

int File_Size(int fd, uint64_t& size) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return errno;
  size = static_cast<uint64_t>(info.st_size);
  return 0;
}

int Create_New_File(const std::string& path, File_Descriptor& out) {
  File_Descriptor file(
      open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (file.Get() < 0) return errno;
  out = std::move(file);
  return 0;
}

int Link_New_Name(const std::string& from, const std::string& to) {
  if (link(from.c_str(), to.c_str()) == 0) return 0;
  const int error = errno;
  if (error != EPERM && error != EOPNOTSUPP && error != ENOSYS) return error;
  // FAT and some network file systems have no hard links.
  struct stat info {};
  // lstat also finds a link whose target is missing. Only ENOENT lets the rename go ahead, because
  // rename would replace a file at `to`.
  if (lstat(to.c_str(), &info) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int Remove_File(const std::string& path) { return unlink(path.c_str()) == 0 ? 0 : errno; }

int Make_Directory(const std::string& path) {
  if (mkdir(path.c_str(), 0755) == 0) return 0;
  const int error = errno;
  struct stat info {};
  // Since lstat does not follow links, a link to a directory gives ENOTDIR.
  if (error == EEXIST && lstat(path.c_str(), &info) == 0) {
    return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
  }
  return error;
}

int Sync_File_System(const std::string& path) {
  // O_DIRECTORY makes the open fail with ENOTDIR when `path` is not a directory.
  File_Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
  if (file.Get() < 0) return errno;
#ifdef __linux__
  return syncfs(file.Get()) == 0 ? 0 : errno;
#else
  // sync() returns nothing, so no write error can be reported here.
  sync();
  return 0;
#endif
}
