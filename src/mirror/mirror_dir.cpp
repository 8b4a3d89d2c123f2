#include "mirror/mirror_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <random>

#include "localfs/base_dir.h"
#include "localfs/local_files.h"
#include "platform/directory_lock.h"
#include "platform/local_file_error.h"

namespace {

// What stands before the name of a snapshot being made and of a link being readied.
constexpr std::string_view NEW_PREFIX = ".new-";
constexpr std::string_view NEW_LINK = "current-";
// 'd' a digit, 'x' a lower-case hex digit, anything else itself.
constexpr std::string_view SNAPSHOT_FORM = "set-ddddddddTddddddZ-xxxxxxxx";
constexpr std::string_view HEX_FORM = "xxxxxxxx";
constexpr size_t COMPARE_BLOCK_SIZE = 256 * 1024;
// Fresh random names collide once in four billion; a few tries more are plenty.
constexpr int NAME_TRIES = 16;

bool Fits_Form(std::string_view text, std::string_view form) {
  if (text.size() != form.size()) return false;
  for (size_t i = 0; i < form.size(); ++i) {
    const char c = text[i];
    switch (form[i]) {
      case 'd':
        if (c < '0' || c > '9') return false;
        break;
      case 'x':
        if ((c < '0' || c > '9') && (c < 'a' || c > 'f')) return false;
        break;
      default:
        if (c != form[i]) return false;
    }
  }
  return true;
}

std::string Random_Hex() {
  std::random_device source;
  char text[9];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(source()));
  return text;
}

std::string New_Snapshot_Name(time_t now) {
  std::tm utc{};
  char stamp[32] = "";
  if (gmtime_r(&now, &utc) != nullptr) strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  return "set-" + std::string(stamp) + "-" + Random_Hex();
}

// The names in the open directory `dir`, "." and ".." left out; none when it cannot be read.
std::vector<std::string> Names_In(int dir) {
  std::vector<std::string> names;
  const int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* stream = fdopendir(fd);
  if (stream == nullptr) {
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

// Removes the snapshot directory `name` of `dir` and the files in it. Returns true when it is
// gone. A snapshot holds files only; unlinkat removes a link itself, never what it names, and
// refuses a directory, which then keeps the snapshot in place.
bool Remove_Tree(int dir, const std::string& name) {
  File_Descriptor tree(openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (tree.Get() < 0) return false;
  for (const std::string& entry : Names_In(tree.Get())) unlinkat(tree.Get(), entry.c_str(), 0);
  return unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0;
}

File_Descriptor Open_File(int dir, const char* name) {
  return File_Descriptor(openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

// Reads `size` bytes or up to the end. Returns the bytes read, or -1 after a failed read.
ssize_t Read_Full(int fd, unsigned char* into, size_t size) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = read(fd, into + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// True when the open files `a` and `b` are regular files with the same bytes.
bool Same_Contents(int a, int b) {
  struct stat info_a {};
  struct stat info_b {};
  if (fstat(a, &info_a) != 0 || fstat(b, &info_b) != 0) return false;
  if (!S_ISREG(info_a.st_mode) || !S_ISREG(info_b.st_mode)) return false;
  if (info_a.st_size != info_b.st_size) return false;
  // A hard link is the same file: nothing to read.
  if (info_a.st_dev == info_b.st_dev && info_a.st_ino == info_b.st_ino) return true;
  std::unique_ptr<unsigned char[]> block_a(new unsigned char[COMPARE_BLOCK_SIZE]);
  std::unique_ptr<unsigned char[]> block_b(new unsigned char[COMPARE_BLOCK_SIZE]);
  for (;;) {
    const ssize_t got_a = Read_Full(a, block_a.get(), COMPARE_BLOCK_SIZE);
    const ssize_t got_b = Read_Full(b, block_b.get(), COMPARE_BLOCK_SIZE);
    if (got_a < 0 || got_a != got_b) return false;
    if (got_a == 0) return true;
    if (!std::equal(block_a.get(), block_a.get() + got_a, block_b.get())) return false;
  }
}

// The answers of a link that a copy can stand in for: another file system, a file with as many
// links as it may have, a file system without hard links, a user who may not link the file.
bool Copy_Instead(int error) {
  return error == EXDEV || error == EMLINK || error == EPERM || error == EOPNOTSUPP ||
         error == ENOSYS;
}

// Puts the file `name` of `base` into the open snapshot `snapshot`: a hard link, else a copy.
// Returns true for a link. Throws Local_File_Error.
bool Place_File(int base, const std::string& base_path, int snapshot,
                const std::string& snapshot_path, const std::string& name) {
  const char* at = name.c_str();
  if (linkat(base, at, snapshot, at, 0) == 0) {
    struct stat info {};
    if (fstatat(snapshot, at, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)) {
      return true;
    }
    // linkat links a link itself, and a web server would follow that one anywhere.
    throw Local_File_Error("cannot publish", base_path + name, "not a regular file", EINVAL);
  }
  if (!Copy_Instead(errno)) throw Local_File_Error("cannot publish", base_path + name, errno);
  File_Descriptor in = Open_File(base, at);
  struct stat info {};
  if (in.Get() < 0 && errno != ELOOP) {
    throw Local_File_Error("cannot publish", base_path + name, errno);
  }
  if (in.Get() < 0 || fstat(in.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    throw Local_File_Error("cannot publish", base_path + name, "not a regular file", EINVAL);
  }
  File_Descriptor out(
      openat(snapshot, at, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.Get() < 0) throw Local_File_Error("cannot create", snapshot_path + name, errno);
  if (int error = Copy_File_Into(in.Get(), info, std::move(out), info.st_mode & 0777);
      error != 0) {
    throw Local_File_Error("cannot write", snapshot_path + name, error);
  }
  return false;
}

// A snapshot being made: created under its ".new-" name, removed with whatever it holds unless
// Finish gave it its own name.
class Unfinished_Snapshot {
 public:
  Unfinished_Snapshot(int mirror, const std::string& mirror_path) : mirror_(mirror) {
    for (int tries = 1;; ++tries) {
      name_ = New_Snapshot_Name(time(nullptr));
      making_ = std::string(NEW_PREFIX) + name_;
      if (mkdirat(mirror, making_.c_str(), 0777) == 0) break;
      if (errno != EEXIST || tries == NAME_TRIES) {
        throw Local_File_Error("cannot create directory", mirror_path + making_, errno);
      }
    }
    path_ = mirror_path + making_ + "\\";
    dir_ = File_Descriptor(
        openat(mirror, making_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir_.Get() < 0) {
      const int error = errno;
      unlinkat(mirror, making_.c_str(), AT_REMOVEDIR);
      throw Local_File_Error("cannot open directory", path_, error);
    }
  }
  ~Unfinished_Snapshot() {
    if (!finished_) Remove_Tree(mirror_, making_);
  }
  Unfinished_Snapshot(const Unfinished_Snapshot&) = delete;
  Unfinished_Snapshot& operator=(const Unfinished_Snapshot&) = delete;

  int Fd() const { return dir_.Get(); }
  const std::string& Path() const { return path_; }

  // Gives the complete snapshot its own name, which no other entry may have. Returns it.
  // Throws Local_File_Error.
  const std::string& Finish(const std::string& mirror_path) {
    if (renameat2(mirror_, making_.c_str(), mirror_, name_.c_str(), RENAME_NOREPLACE) != 0) {
      throw Local_File_Error("cannot rename", path_, errno);
    }
    finished_ = true;
    // The name must now hold this very directory: one swapped in meanwhile is never shown.
    struct stat named {};
    struct stat made {};
    if (fstatat(mirror_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        fstat(dir_.Get(), &made) != 0 || named.st_dev != made.st_dev ||
        named.st_ino != made.st_ino) {
      throw Local_File_Error("cannot publish", mirror_path + name_, "replaced while it was made",
                             EEXIST);
    }
    return name_;
  }

 private:
  int mirror_;
  std::string name_;
  std::string making_;
  std::string path_;
  File_Descriptor dir_;
  bool finished_ = false;
};

}  // namespace

bool Is_Snapshot_Name(std::string_view name) { return Fits_Form(name, SNAPSHOT_FORM); }

Mirror_Dir::Mirror_Dir(std::string path) : path_(std::move(path)) {
  const std::string system = Directory_System_Path(path_);
  Create_Missing_Directories(system, path_, 0777);
  dir_ = File_Descriptor(open(system.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_.Get() < 0) throw Local_File_Error("cannot open directory", path_, errno);
}

bool Mirror_Dir::Lock(std::chrono::steady_clock::time_point deadline) {
  return Lock_Directory(dir_.Get(), deadline) == LOCK_TAKEN;
}

std::string Mirror_Dir::Current() const {
  char target[256];
  const ssize_t size = readlinkat(dir_.Get(), Mirror_Current_Name, target, sizeof target);
  if (size <= 0 || static_cast<size_t>(size) >= sizeof target) return "";
  std::string name(target, static_cast<size_t>(size));
  struct stat info {};
  if (!Is_Snapshot_Name(name) ||
      fstatat(dir_.Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISDIR(info.st_mode)) {
    return "";
  }
  return name;
}

bool Mirror_Dir::Current_Holds(int base, const std::vector<std::string_view>& names) const {
  const std::string current = Current();
  if (current.empty()) return false;
  File_Descriptor shown(
      openat(dir_.Get(), current.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (shown.Get() < 0) return false;
  for (std::string_view name : names) {
    const std::string at(name);
    File_Descriptor installed = Open_File(base, at.c_str());
    File_Descriptor published = Open_File(shown.Get(), at.c_str());
    if (installed.Get() < 0 || published.Get() < 0) return false;
    if (!Same_Contents(installed.Get(), published.Get())) return false;
  }
  return true;
}

void Mirror_Dir::Check_Current_Replaceable() const {
  struct stat info {};
  if (fstatat(dir_.Get(), Mirror_Current_Name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return;
    throw Local_File_Error("cannot replace", path_ + Mirror_Current_Name, errno);
  }
  // A directory or a file there is someone's own; only a link can be this program's.
  if (!S_ISLNK(info.st_mode)) {
    throw Local_File_Error("cannot replace", path_ + Mirror_Current_Name, "not a symbolic link",
                           EEXIST);
  }
}

void Mirror_Dir::Switch_Current(const std::string& name) {
  Check_Current_Replaceable();
  std::string link;
  for (int tries = 1;; ++tries) {
    link = std::string(NEW_PREFIX) + std::string(NEW_LINK) + Random_Hex();
    // Relative, so that the directory may be moved or served from elsewhere.
    if (symlinkat(name.c_str(), dir_.Get(), link.c_str()) == 0) break;
    if (errno != EEXIST || tries == NAME_TRIES) {
      throw Local_File_Error("cannot create", path_ + link, errno);
    }
  }
  if (renameat(dir_.Get(), link.c_str(), dir_.Get(), Mirror_Current_Name) != 0) {
    const int error = errno;
    unlinkat(dir_.Get(), link.c_str(), 0);
    throw Local_File_Error("cannot replace", path_ + Mirror_Current_Name, error);
  }
}

Published_Snapshot Mirror_Dir::Publish(int base, const std::string& base_path,
                                       const std::vector<std::string_view>& names) {
  // Before the first file is linked: a run that cannot switch should not make a snapshot.
  Check_Current_Replaceable();
  Published_Snapshot made;
  made.previous = Current();
  Unfinished_Snapshot snapshot(dir_.Get(), path_);
  for (std::string_view name : names) {
    if (Place_File(base, base_path, snapshot.Fd(), snapshot.Path(), std::string(name))) {
      ++made.linked;
    } else {
      ++made.copied;
    }
  }
  made.name = snapshot.Finish(path_);
  // A snapshot's time says since when `current` no longer names it: the runs that read it get
  // their grace from now on.
  if (!made.previous.empty()) {
    utimensat(dir_.Get(), made.previous.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
  }
  try {
    Switch_Current(made.name);
  } catch (const Local_File_Error&) {
    Remove_Tree(dir_.Get(), made.name);
    throw;
  }
  return made;
}

std::vector<std::string> Mirror_Dir::Remove_Expired(time_t now, int64_t grace) {
  const std::string current = Current();
  std::vector<std::string> names = Names_In(dir_.Get());
  std::sort(names.begin(), names.end());
  std::vector<std::string> removed;
  for (const std::string& name : names) {
    struct stat info {};
    if (fstatat(dir_.Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (name.compare(0, NEW_PREFIX.size(), NEW_PREFIX) != 0) {
      if (Is_Snapshot_Name(name) && name != current && S_ISDIR(info.st_mode) &&
          now - info.st_mtime >= grace && Remove_Tree(dir_.Get(), name)) {
        removed.push_back(name);
      }
      continue;
    }
    const std::string_view rest = std::string_view(name).substr(NEW_PREFIX.size());
    if (Is_Snapshot_Name(rest)) {
      // Under the lock, a snapshot still being made is one whose run was stopped.
      if (S_ISDIR(info.st_mode)) Remove_Tree(dir_.Get(), name);
    } else if (rest.substr(0, NEW_LINK.size()) == NEW_LINK &&
               Fits_Form(rest.substr(NEW_LINK.size()), HEX_FORM) && S_ISLNK(info.st_mode)) {
      unlinkat(dir_.Get(), name.c_str(), 0);
    }
  }
  return removed;
}
