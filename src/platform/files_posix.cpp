/*
 * Carries out the file operations of files.h, file_info.h and file_descriptor.h with direct POSIX
 * calls, and with std::filesystem for removing trees and finding the current directory. The
 * functions keep no state between calls; what carries over is the open file's own position, which
 * Read_Some, Write_All, Seek_To and Truncate_Empty use and Read_At leaves alone.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/files.h"
#include "platform/posix_info.h"

// A close that fails with EINTR is not tried again: Linux has freed the descriptor by then, and a
// second close could hit a file that another thread has just opened.
int Close_File(File_Handle file) { return close(file) == 0 ? 0 : errno; }

bool Info_Of(File_Handle file, File_Info& info, Owner_Query) {
  struct stat status {};
  if (fstat(file, &status) != 0) return false;
  info = Info_From_Stat(status);
  return true;
}

bool Info_Of_Path(const std::string& path, File_Info& info, Link_Rule links) {
  struct stat status {};
  // lstat describes a link itself, stat what it points to. `info` is written only when the call
  // succeeds.
  const int result =
      links == FOLLOW_LINKS ? stat(path.c_str(), &status) : lstat(path.c_str(), &status);
  if (result != 0) return false;
  info = Info_From_Stat(status);
  return true;
}

File_Descriptor Open_For_Reading(const std::string& path, unsigned flags) {
  int how = O_RDONLY | O_CLOEXEC;
  // A FIFO must not hold the open until someone writes into it; a terminal must not become
  // the run's.
  if ((flags & OPEN_NO_WAIT) != 0) how |= O_NONBLOCK | O_NOCTTY;
  if ((flags & OPEN_NO_FOLLOW) != 0) how |= O_NOFOLLOW;
  // A failed open gives -1, which is NO_FILE, so the result is invalid and errno still tells why.
  // Flags of 3 (1 | 2) add both groups of options above.
  return File_Descriptor(open(path.c_str(), how));
}

int64_t Read_Some(File_Handle file, void* data, size_t size) {
  for (;;) {
    // One successful read ends the loop even when it is short, so a caller that needs all `size`
    // bytes has to call again.
    const ssize_t got = read(file, data, size);
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
}

int64_t Read_At(File_Handle file, void* data, size_t size, int64_t offset) {
  for (;;) {
    const ssize_t got = pread(file, data, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
}

int Write_All(File_Handle file, const void* data, size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t written = write(file, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    // A write of 0 bytes becomes EIO, since trying again could loop forever. A short write goes on
    // with the rest: after 4 of 10 bytes, the next call writes 6 from `bytes` + 4. An empty `data`
    // never reaches write.
    if (written <= 0) return written < 0 ? errno : EIO;
    bytes += written;
    size -= static_cast<size_t>(written);
  }
  return 0;
}

bool Seek_To(File_Handle file, int64_t offset) {
  return lseek(file, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
}

int Truncate_Empty(File_Handle file) {
  // ftruncate leaves the position where it was. Without the seek, a file at position 500 would get
  // its next byte there, with 500 zero bytes before it.
  if (ftruncate(file, 0) != 0 || lseek(file, 0, SEEK_SET) != 0) return errno;
  return 0;
}

int Sync_File(File_Handle file) { return fsync(file) == 0 ? 0 : errno; }

// A length of 0 means up to the end of the file. The result is dropped because a refused hint
// changes nothing for the caller.
void Advise_Sequential(File_Handle file) { posix_fadvise(file, 0, 0, POSIX_FADV_SEQUENTIAL); }

int Set_File_Times(File_Handle file, const File_Time& accessed, const File_Time& modified) {
  // futimens expects the access time first, then the modification time.
  const timespec times[2] = {{accessed.seconds, accessed.nanoseconds},
                             {modified.seconds, modified.nanoseconds}};
  return futimens(file, times) == 0 ? 0 : errno;
}

int Set_Permissions(File_Handle file, unsigned permissions) {
  // fchmod does not apply the umask, so the file gets exactly these bits, unlike at its creation.
  return fchmod(file, static_cast<mode_t>(permissions)) == 0 ? 0 : errno;
}

File_Descriptor Create_New_File(const std::string& path, unsigned permissions) {
  return File_Descriptor(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                              static_cast<mode_t>(permissions)));
}

int Make_Directory(const std::string& path, unsigned permissions) {
  // A directory already at `path` is EEXIST here; the overload without `permissions` accepts it.
  return mkdir(path.c_str(), static_cast<mode_t>(permissions)) == 0 ? 0 : errno;
}

int Remove_Directory(const std::string& path) { return rmdir(path.c_str()) == 0 ? 0 : errno; }

int Remove_Path(const std::string& path) { return std::remove(path.c_str()) == 0 ? 0 : errno; }

void Remove_Tree(const std::string& path) {
  std::error_code ignored;
  // The overload with an error code does not throw when a removal fails. A missing `path` is no
  // error either.
  std::filesystem::remove_all(path, ignored);
}

int Rename_Path(const std::string& from, const std::string& to) {
  return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

bool Real_Path(const std::string& path, std::string& out) {
  char* full = realpath(path.c_str(), nullptr);
  if (full == nullptr) return false;
  out = full;
  // Given a null buffer, realpath allocates the result with malloc, so it has to be freed here.
  std::free(full);
  return true;
}

bool Current_Directory(std::string& out) {
  std::error_code error;
  const std::filesystem::path directory = std::filesystem::current_path(error);
  if (error) return false;
  out = directory.string();
  return true;
}

int Make_Private_Temp_Directory(const std::string& prefix, std::string& out) {
  const char* tmp = std::getenv("TMPDIR");
  // An unset, empty or relative TMPDIR falls back to /tmp, so the path handed out is always
  // absolute.
  std::string pattern = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
  pattern += "/" + prefix + ".XXXXXX";
  // mkdtemp makes it with mode 0700.
  const int error = mkdtemp(pattern.data()) == nullptr ? errno : 0;
  // mkdtemp has replaced the six X in place, so with TMPDIR /var/tmp and prefix `run` this is
  // /var/tmp/run. plus six characters. It is set after a failure too, so the caller can name the
  // path.
  out = pattern;
  return error;
}

unsigned long Process_Number() { return static_cast<unsigned long>(getpid()); }

int Set_Attributes(File_Handle, uint32_t) { return 0; }
