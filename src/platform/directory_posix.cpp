/*
 * Carries out Directory's operations with system calls that resolve names against its open handle,
 * so work stays in the same directory even if its path is renamed meanwhile. Openers wrap the
 * descriptor at once, a failed one included, with errno left as the call set it. Operations
 * returning int give 0 or the errno value, read right after the call.
 */
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/directory.h"
#include "platform/posix_info.h"

Directory Directory::Open(const std::string& path) {
  return Directory(File_Descriptor(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
}

// O_NOFOLLOW guards only the last component of the name; a link earlier in it would still be
// followed.
Directory Directory::Open_Directory(const std::string& name, Link_Rule links) const {
  const int no_follow = links == NOFOLLOW_LINKS ? O_NOFOLLOW : 0;
  return Directory(File_Descriptor(
      openat(Handle(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | no_follow)));
}

// O_EXCL makes an existing name fail with EEXIST, even a dangling link. The umask still cuts the
// permissions: 0666 under 022 gives 0644.
File_Descriptor Directory::Create_File(const std::string& name, unsigned permissions) const {
  return File_Descriptor(openat(Handle(), name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                static_cast<mode_t>(permissions)));
}

File_Descriptor Directory::Open_File(const std::string& name, File_Access access) const {
  // O_NONBLOCK: a FIFO put in its place must not hold the open. O_NOCTTY: a terminal there must
  // not become the run's.
  const int mode = access == ACCESS_READ_WRITE ? O_RDWR : O_RDONLY;
  File_Descriptor file(
      openat(Handle(), name.c_str(), mode | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.Valid() || access == ACCESS_READ) return file;
  // A file written to blocks as files do.
  const int flags = fcntl(file.Get(), F_GETFL);
  // F_SETFL sets the status flags as a whole, hence the read first and the clearing of one bit.
  if (flags < 0 || fcntl(file.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return File_Descriptor();
  return file;
}

bool Directory::Info(const std::string& name, File_Info& info, Owner_Query) const {
  struct stat status {};
  if (fstatat(Handle(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
  info = Info_From_Stat(status);
  return true;
}

int Directory::Remove(const std::string& name) const {
  return unlinkat(Handle(), name.c_str(), 0) == 0 ? 0 : errno;
}

// Takes only an empty directory.
int Directory::Remove_Directory(const std::string& name) const {
  return unlinkat(Handle(), name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

int Directory::Make_Directory(const std::string& name, unsigned permissions) const {
  return mkdirat(Handle(), name.c_str(), static_cast<mode_t>(permissions)) == 0 ? 0 : errno;
}

int Directory::Rename(const std::string& from, const Directory& to_dir, const std::string& to,
                      Replace_Rule replace) const {
  // RENAME_NOREPLACE checks and renames in one step, so a target that appears meanwhile is kept
  // and the call fails with EEXIST.
  const int result =
      replace == REPLACE_EXISTING
          ? renameat(Handle(), from.c_str(), to_dir.Handle(), to.c_str())
          : renameat2(Handle(), from.c_str(), to_dir.Handle(), to.c_str(), RENAME_NOREPLACE);
  return result == 0 ? 0 : errno;
}

int Directory::Hard_Link(const std::string& from, const Directory& to_dir,
                         const std::string& to) const {
  return linkat(Handle(), from.c_str(), to_dir.Handle(), to.c_str(), 0) == 0 ? 0 : errno;
}

int Directory::Touch(const std::string& name) const {
  return utimensat(Handle(), name.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

// An empty result can also mean that the directory could not be opened.
std::vector<std::string> Directory::Names() const {
  std::vector<std::string> names;
  // A descriptor of its own: the stream takes it over, and reads from its start.
  const int fd = openat(Handle(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* stream = fdopendir(fd);
  if (stream == nullptr) {
    // The stream owns the descriptor only once fdopendir succeeds; after that closedir closes
    // both.
    close(fd);
    return names;
  }
  while (const dirent* entry = readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  closedir(stream);
  return names;
}

size_t Directory::Name_Max() const {
  const long limit = fpathconf(Handle(), _PC_NAME_MAX);
  // A limit of -1 (none, or an error) gives NAME_MAX, a smaller one such as 143 stays 143.
  return limit > 0 && limit < NAME_MAX ? static_cast<size_t>(limit) : NAME_MAX;
}

int Directory::Make_Link(const std::string& target, const std::string& name) const {
  // Relative, so that the directory may be moved or served from elsewhere.
  return symlinkat(target.c_str(), Handle(), name.c_str()) == 0 ? 0 : errno;
}

int Directory::Replace_Link(const std::string& from, const std::string& to) const {
  return Rename(from, *this, to, REPLACE_EXISTING);
}

bool Directory::Read_Link(const std::string& name, std::string& target) const {
  char text[PATH_MAX];
  const ssize_t size = readlinkat(Handle(), name.c_str(), text, sizeof text);
  // readlinkat cuts a long target silently and adds no NUL, so a result that fills the buffer
  // counts as cut: of 4096 bytes, 4095 pass and 4096 fail.
  if (size <= 0 || static_cast<size_t>(size) >= sizeof text) return false;
  target.assign(text, static_cast<size_t>(size));
  return true;
}
