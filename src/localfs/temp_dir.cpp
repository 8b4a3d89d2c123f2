#include "localfs/temp_dir.h"

#include "platform/descriptors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "localfs/base_dir.h"
#include "platform/directory_lock.h"
#include "platform/local_file_error.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* NOT_OURS = "not the file this run wrote";

// The run may trust what it or root owns; anything else another user could change under it.
bool Trusted_Owner(uid_t owner) { return owner == 0 || owner == geteuid(); }

[[noreturn]] void Refuse(const std::string& path, const char* reason) {
  throw Local_File_Error("cannot use temporary directory", path, reason, EPERM);
}

// Opens the directory at `system` and checks it as the constructor's comment says.
File_Descriptor Open_Checked(const std::string& system, const std::string& shown) {
  const fs::path full(system);
  const std::string parent = full.has_parent_path() ? full.parent_path().string() : ".";
  const std::string last = full.has_filename() ? full.filename().string() : ".";
  File_Descriptor parent_dir(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent_dir.Get() < 0) throw Local_File_Error("cannot open directory", shown, errno);

  struct stat named {};
  if (fstatat(parent_dir.Get(), last.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    throw Local_File_Error("cannot open directory", shown, errno);
  }
  // A link planted by another user could send the run's files anywhere, /etc included.
  if (S_ISLNK(named.st_mode) && !Trusted_Owner(named.st_uid)) {
    Refuse(shown, "a link owned by another user");
  }
  File_Descriptor dir(openat(parent_dir.Get(), last.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() < 0) {
    throw Local_File_Error("cannot create directory", shown, errno == ENOTDIR ? EEXIST : errno);
  }
  // The name checked above must still be what was opened through.
  struct stat again {};
  if (fstatat(parent_dir.Get(), last.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 ||
      again.st_dev != named.st_dev || again.st_ino != named.st_ino) {
    Refuse(shown, "replaced while it was opened");
  }

  struct stat info {};
  if (fstat(dir.Get(), &info) != 0) throw Local_File_Error("cannot open directory", shown, errno);
  if (!Trusted_Owner(info.st_uid)) Refuse(shown, "owned by another user");
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0) {
    Refuse(shown, "writable by others");
  }
  return dir;
}

// A file an earlier run left and this one may take over: see Temp_Dir::Adopt.
bool Is_Own_Single_File(const struct stat& info) {
  return S_ISREG(info.st_mode) && info.st_uid == geteuid() && info.st_nlink == 1;
}

}  // namespace

Temp_Dir::Temp_Dir(std::string path) : path_(std::move(path)) {
  const std::string system = Directory_System_Path(path_);
  // Nobody else needs to see the copies in flight.
  Create_Missing_Directories(system, path_, 0700);
  dir_ = Open_Checked(system, path_);
}

bool Temp_Dir::Still_There() const {
  return Still_Named(dir_.Get(), Directory_System_Path(path_));
}

File_Descriptor Temp_Dir::Create(const std::string& name) {
  const std::string shown = path_ + name;
  const int removed = unlinkat(dir_.Get(), name.c_str(), 0) == 0 ? 0 : errno;
  File_Descriptor file(openat(dir_.Get(), name.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  for (int tries = 0; file.Get() < 0 && Wait_For_Descriptor(errno, tries);) {
    file = File_Descriptor(openat(dir_.Get(), name.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  }
  if (file.Get() < 0) {
    // What stood in the way says more than "File exists" (a directory, for example).
    const int error = errno == EEXIST && removed != 0 && removed != ENOENT ? removed : errno;
    throw Local_File_Error("cannot create", shown, error);
  }
  Note_Written(name, file.Get());
  return file;
}

File_Descriptor Temp_Dir::Adopt(const std::string& name) {
  // O_NONBLOCK: a FIFO put in its place must not hold the open.
  File_Descriptor file(openat(dir_.Get(), name.c_str(),
                              O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.Get() < 0) return file;
  struct stat info {};
  if (fstat(file.Get(), &info) != 0 || !Is_Own_Single_File(info)) return File_Descriptor();
  const int flags = fcntl(file.Get(), F_GETFL);
  if (flags < 0 || fcntl(file.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return File_Descriptor();
  Note_Written(name, file.Get());
  return file;
}

int Temp_Dir::Write_Note(const std::string& name, std::string_view content) {
  const std::string temporary = name + "-new";
  unlinkat(dir_.Get(), temporary.c_str(), 0);
  File_Descriptor file(openat(dir_.Get(), temporary.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.Get() < 0) return errno;
  int error = 0;
  for (size_t done = 0; done < content.size() && error == 0;) {
    const ssize_t written = write(file.Get(), content.data() + done, content.size() - done);
    if (written < 0 && errno != EINTR) error = errno;
    if (written > 0) done += static_cast<size_t>(written);
  }
  if (error == 0) error = file.Close();
  if (error == 0 && renameat(dir_.Get(), temporary.c_str(), dir_.Get(), name.c_str()) != 0) {
    error = errno;
  }
  if (error != 0) unlinkat(dir_.Get(), temporary.c_str(), 0);
  return error;
}

bool Temp_Dir::Read_Note(const std::string& name, size_t limit, std::string& content) const {
  File_Descriptor file(
      openat(dir_.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat info {};
  if (file.Get() < 0 || fstat(file.Get(), &info) != 0 || !Is_Own_Single_File(info) ||
      static_cast<uint64_t>(info.st_size) > limit) {
    return false;
  }
  std::string text(static_cast<size_t>(info.st_size), '\0');
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t got = read(file.Get(), text.data() + done, text.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  content = std::move(text);
  return true;
}

void Temp_Dir::Note_Written(const std::string& name, int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0) throw Local_File_Error("cannot write", path_ + name, errno);
  created_[name] = Created{info.st_dev, info.st_ino, info.st_ctim, false};
}

bool Temp_Dir::Is_Noted(const std::string& name, const struct stat& info) const {
  const auto found = created_.find(name);
  return found != created_.end() && S_ISREG(info.st_mode) &&
         info.st_dev == found->second.device && info.st_ino == found->second.inode &&
         info.st_ctim.tv_sec == found->second.changed.tv_sec &&
         info.st_ctim.tv_nsec == found->second.changed.tv_nsec;
}

File_Descriptor Temp_Dir::Open(const std::string& name, const char* action) const {
  const std::string shown = path_ + name;
  if (created_.count(name) == 0) throw Local_File_Error(action, shown, NOT_OURS, EPERM);
  // O_NONBLOCK: a FIFO put in its place must not hold the open.
  File_Descriptor file(openat(dir_.Get(), name.c_str(),
                              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.Get() < 0) {
    // A link in its place is refused by O_NOFOLLOW; it is not the file written either.
    if (errno == ELOOP) throw Local_File_Error(action, shown, NOT_OURS, EPERM);
    return file;
  }
  struct stat info {};
  if (fstat(file.Get(), &info) != 0) throw Local_File_Error(action, shown, errno);
  if (!Is_Noted(name, info)) throw Local_File_Error(action, shown, NOT_OURS, EPERM);
  return file;
}

void Temp_Dir::Set_Time(const std::string& name, const SYSTEMTIME& time) {
  if (time.year < 1900) return;
  const char* action = "cannot set the time of";
  File_Descriptor file = Open(name, action);
  if (file.Get() < 0) throw Local_File_Error(action, path_ + name, errno);
  Set_File_Time(file.Get(), path_ + name, time);
  Note_Written(name, file.Get());
}

bool Temp_Dir::Install(const std::string& name, const Install_Target& target) {
  const auto found = created_.find(name);
  if (found != created_.end() && found->second.installed) return false;
  const char* action = "cannot install";
  File_Descriptor copy = Open(name, action);
  // Vanished: a cleaner of temporary files, say. The target must not count as updated.
  if (copy.Get() < 0) throw Local_File_Error(action, path_ + name, errno);
  struct stat info {};
  if (fstat(copy.Get(), &info) != 0) throw Local_File_Error(action, path_ + name, errno);
  Install_File(dir_.Get(), name, copy.Get(), info, target);
  created_[name].installed = true;
  return true;
}

void Temp_Dir::Remove(const std::string& name) {
  unlinkat(dir_.Get(), name.c_str(), 0);
  created_.erase(name);
}

void Temp_Dir::Remove_If_Empty() const {
  if (!Still_There()) return;
  const fs::path system = Directory_System_Path(path_);
  std::error_code ec;
  if (fs::is_empty(system, ec) && !ec) fs::remove(system, ec);
}
