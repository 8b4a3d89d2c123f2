// A directory held open, and the operations on the names in it.
//
// Every operation goes through the directory's own handle, never through its path: a directory
// or link swapped in under the path later changes nothing, and a name is never followed through
// a link unless an operation says so. This is what makes TempDir, BaseDir and a mirror safe
// against others who can write beside them. Names are single components, never paths; failures
// set errno, or are returned as errno values (system_error.h).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_descriptor.h"
#include "platform/file_info.h"

enum File_Access { ACCESS_READ, ACCESS_READ_WRITE };
enum Replace_Rule { REPLACE_EXISTING, NO_REPLACE };

class Directory {
 public:
  Directory() = default;
  Directory(Directory&&) noexcept = default;
  Directory& operator=(Directory&&) noexcept = default;

  // Opens the directory at the system path `path`, links followed. Invalid with errno set
  // (ENOTDIR when the path names something else).
  static Directory Open(const std::string& path);

  bool Valid() const { return handle_.Valid(); }
  File_Handle Handle() const { return handle_.Get(); }

  // Opens the directory `name` in this one; with NOFOLLOW_LINKS a link there is refused.
  Directory Open_Directory(const std::string& name, Link_Rule links) const;
  // Creates the file `name` exclusively, never through a link, open for writing, with
  // `permissions` as Create_New_File (files.h) gives them. Invalid with errno set.
  File_Descriptor Create_File(const std::string& name, unsigned permissions) const;
  // Opens the file `name`, never through a link (ELOOP), and without waiting on a FIFO or a
  // device; opened for reading and writing it is positioned at its start and blocks as a
  // file does. Invalid with errno set.
  File_Descriptor Open_File(const std::string& name, File_Access access) const;
  // The information of what stands at `name`, never following a link. False with errno set.
  bool Info(const std::string& name, File_Info& info, Owner_Query owner = NO_OWNER) const;
  // Removes the file or link `name`, never what a link names. Returns 0 or the error number.
  int Remove(const std::string& name) const;
  // Removes the empty directory `name`. Returns 0 or the error number.
  int Remove_Directory(const std::string& name) const;
  // Creates the directory `name` with `permissions` (files.h). Returns 0 or the error number.
  int Make_Directory(const std::string& name, unsigned permissions) const;
  // Renames `from` to `to` in the directory `to_dir` (this one or another on the same file
  // system); REPLACE_EXISTING replaces a file or link at `to` in one step, NO_REPLACE refuses
  // anything there (EEXIST). Returns 0 or the error number (EXDEV across file systems).
  int Rename(const std::string& from, const Directory& to_dir, const std::string& to,
             Replace_Rule replace) const;
  // Makes `to` in `to_dir` a hard link to the file `from`, never following a link at `from`.
  // Returns 0 or the error number (EXDEV, EMLINK, EPERM, EOPNOTSUPP where no link can be made).
  int Hard_Link(const std::string& from, const Directory& to_dir, const std::string& to) const;
  // Sets both times of what stands at `name` to now, never following a link. Returns 0 or the
  // error number.
  int Touch(const std::string& name) const;
  // The names in the directory, "." and ".." left out; what could be read when a read fails.
  std::vector<std::string> Names() const;
  // The longest name a file in it may have, in bytes.
  size_t Name_Max() const;

  // The links of a site mirror, each naming a directory beside it: symbolic links on POSIX,
  // directory junctions on Windows (which need no privilege).
  // Makes the new link `name` to the directory `target` of this one. Returns 0 or the error
  // number (EEXIST when anything stands at `name`).
  int Make_Link(const std::string& target, const std::string& name) const;
  // Puts the link `from` in place of `to`, a link or nothing, in one step: readers of `to` see
  // the old directory or the new one, never none where the system can help it (on Windows the
  // link at `to` is rewritten in place, and `from` removed). Returns 0 or the error number; on
  // failure `to` still names what it named.
  int Replace_Link(const std::string& from, const std::string& to) const;
  // The name of the directory beside it that the link `name` points to, into `target`. False
  // when `name` is no link, or one that points elsewhere.
  bool Read_Link(const std::string& name, std::string& target) const;

  // Where a lock that is an object of its own lives while it is held (directory_lock.h): it is
  // released with the directory.
  struct Held_Lock {
    virtual ~Held_Lock() = default;
  };
  std::unique_ptr<Held_Lock>& Lock_Holder() const { return lock_; }

 private:
  explicit Directory(File_Descriptor handle) : handle_(std::move(handle)) {}

  File_Descriptor handle_;
  mutable std::unique_ptr<Held_Lock> lock_;
};
