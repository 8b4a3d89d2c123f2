#include "mirror/mirror_dir.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <random>

#include "localfs/base_dir.h"
#include "localfs/local_files.h"
#include "platform/directory_lock.h"
#include "platform/file_info.h"
#include "platform/files.h"
#include "platform/local_file_error.h"
#include "platform/system_time.h"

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
  if (Utc_Calendar(now, utc)) strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  return "set-" + std::string(stamp) + "-" + Random_Hex();
}

// Removes the snapshot directory `name` of `dir` and the files in it. Returns true when it is
// gone. A snapshot holds files only; removing a link removes the link itself, never what it
// names, and refuses a directory, which then keeps the snapshot in place.
bool Remove_Tree(const Directory& dir, const std::string& name) {
  const Directory tree = dir.Open_Directory(name, NOFOLLOW_LINKS);
  if (!tree.Valid()) return false;
  for (const std::string& entry : tree.Names()) tree.Remove(entry);
  return dir.Remove_Directory(name) == 0;
}

// Reads `size` bytes or up to the end. Returns the bytes read, or -1 after a failed read.
int64_t Read_Full(File_Handle file, unsigned char* into, size_t size) {
  size_t got = 0;
  while (got < size) {
    const int64_t n = Read_Some(file, into + got, size - got);
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(got);
}

// True when the open files `a` and `b` are regular files with the same bytes.
bool Same_Contents(File_Handle a, File_Handle b) {
  File_Info info_a;
  File_Info info_b;
  if (!Info_Of(a, info_a) || !Info_Of(b, info_b)) return false;
  if (!info_a.Is_Regular() || !info_b.Is_Regular()) return false;
  if (info_a.size != info_b.size) return false;
  // A hard link is the same file: nothing to read.
  if (Same_File(info_a, info_b)) return true;
  std::unique_ptr<unsigned char[]> block_a(new unsigned char[COMPARE_BLOCK_SIZE]);
  std::unique_ptr<unsigned char[]> block_b(new unsigned char[COMPARE_BLOCK_SIZE]);
  for (;;) {
    const int64_t got_a = Read_Full(a, block_a.get(), COMPARE_BLOCK_SIZE);
    const int64_t got_b = Read_Full(b, block_b.get(), COMPARE_BLOCK_SIZE);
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
bool Place_File(const Directory& base, const std::string& base_path, const Directory& snapshot,
                const std::string& snapshot_path, const std::string& name) {
  const int linked = base.Hard_Link(name, snapshot, name);
  if (linked == 0) {
    File_Info info;
    if (snapshot.Info(name, info) && info.Is_Regular()) return true;
    // A link of a link is the link itself, and a web server would follow that one anywhere.
    throw Local_File_Error("cannot publish", base_path + name, "not a regular file", EINVAL);
  }
  if (!Copy_Instead(linked)) throw Local_File_Error("cannot publish", base_path + name, linked);
  File_Descriptor in = base.Open_File(name, ACCESS_READ);
  File_Info info;
  if (!in.Valid() && errno != ELOOP) {
    throw Local_File_Error("cannot publish", base_path + name, errno);
  }
  if (!in.Valid() || !Info_Of(in.Get(), info) || !info.Is_Regular()) {
    throw Local_File_Error("cannot publish", base_path + name, "not a regular file", EINVAL);
  }
  File_Descriptor out = snapshot.Create_File(name, 0600);
  if (!out.Valid()) throw Local_File_Error("cannot create", snapshot_path + name, errno);
  if (int error = Copy_File_Into(in.Get(), info, std::move(out), info.permissions & 0777);
      error != 0) {
    throw Local_File_Error("cannot write", snapshot_path + name, error);
  }
  return false;
}

// A snapshot being made: created under its ".new-" name, removed with whatever it holds unless
// Finish gave it its own name.
class Unfinished_Snapshot {
 public:
  Unfinished_Snapshot(const Directory& mirror, const std::string& mirror_path) : mirror_(mirror) {
    for (int tries = 1;; ++tries) {
      name_ = New_Snapshot_Name(time(nullptr));
      making_ = std::string(NEW_PREFIX) + name_;
      const int error = mirror.Make_Directory(making_, 0777);
      if (error == 0) break;
      if (error != EEXIST || tries == NAME_TRIES) {
        throw Local_File_Error("cannot create directory", mirror_path + making_, error);
      }
    }
    path_ = mirror_path + making_ + "\\";
    dir_ = mirror.Open_Directory(making_, NOFOLLOW_LINKS);
    if (!dir_.Valid()) {
      const int error = errno;
      mirror.Remove_Directory(making_);
      throw Local_File_Error("cannot open directory", path_, error);
    }
  }
  ~Unfinished_Snapshot() {
    if (!finished_) Remove_Tree(mirror_, making_);
  }
  Unfinished_Snapshot(const Unfinished_Snapshot&) = delete;
  Unfinished_Snapshot& operator=(const Unfinished_Snapshot&) = delete;

  const Directory& Dir() const { return dir_; }
  const std::string& Path() const { return path_; }

  // Gives the complete snapshot its own name, which no other entry may have. Returns it.
  // Throws Local_File_Error.
  const std::string& Finish(const std::string& mirror_path) {
    if (const int error = mirror_.Rename(making_, mirror_, name_, NO_REPLACE); error != 0) {
      throw Local_File_Error("cannot rename", path_, error);
    }
    finished_ = true;
    // The name must now hold this very directory: one swapped in meanwhile is never shown.
    File_Info named;
    File_Info made;
    if (!mirror_.Info(name_, named) || !Info_Of(dir_.Handle(), made) || !Same_File(named, made)) {
      throw Local_File_Error("cannot publish", mirror_path + name_, "replaced while it was made",
                             EEXIST);
    }
    return name_;
  }

 private:
  const Directory& mirror_;
  std::string name_;
  std::string making_;
  std::string path_;
  Directory dir_;
  bool finished_ = false;
};

}  // namespace

bool Is_Snapshot_Name(std::string_view name) { return Fits_Form(name, SNAPSHOT_FORM); }

Mirror_Dir::Mirror_Dir(std::string path) : path_(std::move(path)) {
  const std::string system = Directory_System_Path(path_);
  Create_Missing_Directories(system, path_, 0777);
  dir_ = Directory::Open(system);
  if (!dir_.Valid()) throw Local_File_Error("cannot open directory", path_, errno);
}

bool Mirror_Dir::Lock(std::chrono::steady_clock::time_point deadline) {
  return Lock_Directory(dir_, deadline) == LOCK_TAKEN;
}

std::string Mirror_Dir::Current() const {
  std::string name;
  File_Info info;
  if (!dir_.Read_Link(Mirror_Current_Name, name) || !Is_Snapshot_Name(name) ||
      !dir_.Info(name, info) || !info.Is_Directory()) {
    return "";
  }
  return name;
}

bool Mirror_Dir::Current_Holds(const Directory& base,
                               const std::vector<std::string_view>& names) const {
  const std::string current = Current();
  if (current.empty()) return false;
  const Directory shown = dir_.Open_Directory(current, NOFOLLOW_LINKS);
  if (!shown.Valid()) return false;
  for (std::string_view name : names) {
    const std::string at(name);
    File_Descriptor installed = base.Open_File(at, ACCESS_READ);
    File_Descriptor published = shown.Open_File(at, ACCESS_READ);
    if (!installed.Valid() || !published.Valid()) return false;
    if (!Same_Contents(installed.Get(), published.Get())) return false;
  }
  return true;
}

void Mirror_Dir::Check_Current_Replaceable() const {
  File_Info info;
  if (!dir_.Info(Mirror_Current_Name, info)) {
    if (errno == ENOENT) return;
    throw Local_File_Error("cannot replace", path_ + Mirror_Current_Name, errno);
  }
  // A directory or a file there is someone's own; only a link can be this program's.
  if (!info.Is_Link()) {
    throw Local_File_Error("cannot replace", path_ + Mirror_Current_Name, "not a symbolic link",
                           EEXIST);
  }
}

void Mirror_Dir::Switch_Current(const std::string& name) {
  Check_Current_Replaceable();
  std::string link;
  for (int tries = 1;; ++tries) {
    link = std::string(NEW_PREFIX) + std::string(NEW_LINK) + Random_Hex();
    const int error = dir_.Make_Link(name, link);
    if (error == 0) break;
    if (error != EEXIST || tries == NAME_TRIES) {
      throw Local_File_Error("cannot create", path_ + link, error);
    }
  }
  if (const int error = dir_.Replace_Link(link, Mirror_Current_Name); error != 0) {
    dir_.Remove(link);
    throw Local_File_Error("cannot replace", path_ + Mirror_Current_Name, error);
  }
}

Published_Snapshot Mirror_Dir::Publish(const Directory& base, const std::string& base_path,
                                       const std::vector<std::string_view>& names) {
  // Before the first file is linked: a run that cannot switch should not make a snapshot.
  Check_Current_Replaceable();
  Published_Snapshot made;
  made.previous = Current();
  Unfinished_Snapshot snapshot(dir_, path_);
  for (std::string_view name : names) {
    if (Place_File(base, base_path, snapshot.Dir(), snapshot.Path(), std::string(name))) {
      ++made.linked;
    } else {
      ++made.copied;
    }
  }
  made.name = snapshot.Finish(path_);
  // A snapshot's time says since when `current` no longer names it: the runs that read it get
  // their grace from now on.
  if (!made.previous.empty()) dir_.Touch(made.previous);
  try {
    Switch_Current(made.name);
  } catch (const Local_File_Error&) {
    Remove_Tree(dir_, made.name);
    throw;
  }
  return made;
}

std::vector<std::string> Mirror_Dir::Remove_Expired(time_t now, int64_t grace) {
  const std::string current = Current();
  std::vector<std::string> names = dir_.Names();
  std::sort(names.begin(), names.end());
  std::vector<std::string> removed;
  for (const std::string& name : names) {
    File_Info info;
    if (!dir_.Info(name, info)) continue;
    if (name.compare(0, NEW_PREFIX.size(), NEW_PREFIX) != 0) {
      if (Is_Snapshot_Name(name) && name != current && info.Is_Directory() &&
          now - info.modified.seconds >= grace && Remove_Tree(dir_, name)) {
        removed.push_back(name);
      }
      continue;
    }
    const std::string_view rest = std::string_view(name).substr(NEW_PREFIX.size());
    if (Is_Snapshot_Name(rest)) {
      // Under the lock, a snapshot still being made is one whose run was stopped.
      if (info.Is_Directory()) Remove_Tree(dir_, name);
    } else if (rest.substr(0, NEW_LINK.size()) == NEW_LINK &&
               Fits_Form(rest.substr(NEW_LINK.size()), HEX_FORM) && info.Is_Link()) {
      dir_.Remove(name);
    }
  }
  return removed;
}
