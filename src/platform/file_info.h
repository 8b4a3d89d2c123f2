// What the system says of a file: its kind, size, times and identity.
#pragma once

#include <cstdint>
#include <string>

#include "platform/file_descriptor.h"

struct File_Time {
  int64_t seconds = 0;  // since 1970-01-01 UTC
  int32_t nanoseconds = 0;

  bool operator==(const File_Time&) const = default;
};

enum File_Kind { KIND_REGULAR, KIND_DIRECTORY, KIND_LINK, KIND_OTHER };

// Who owns a file, as far as a run may trust it: the user it runs as (on Windows also the
// owner its new files get), the system (root; SYSTEM, Administrators, TrustedInstaller), or
// anyone else.
enum File_Owner { OWNER_RUN, OWNER_SYSTEM, OWNER_OTHER };

struct File_Info {
  File_Kind kind = KIND_OTHER;  // a link only where it was not followed
  int64_t size = 0;
  File_Time accessed;
  File_Time modified;
  // The last change of the file or of its status, which no one can set: a file put in the
  // place of another differs here even when it got the same identity.
  File_Time changed;
  // Together they name the file on this machine: device and inode; volume and file index.
  uint64_t device = 0;
  uint64_t identity = 0;
  uint64_t links = 0;
  // The mode's bits 07777. Windows has none: 0666 always.
  unsigned permissions = 0;
  // Windows: the attributes an installed file keeps (read-only, hidden, system). 0 on POSIX.
  uint32_t attributes = 0;
  // Filled by Info_Of with WITH_OWNER (and always on POSIX, where it is free).
  File_Owner owner = OWNER_OTHER;
  // A user other than the owner and the system may add or remove files in it, as a directory
  // writable by group or others without its sticky bit; on Windows a grant in its ACL.
  bool others_may_change = false;

  bool Is_Regular() const { return kind == KIND_REGULAR; }
  bool Is_Directory() const { return kind == KIND_DIRECTORY; }
  bool Is_Link() const { return kind == KIND_LINK; }
};

// True when `a` and `b` describe one and the same file.
inline bool Same_File(const File_Info& a, const File_Info& b) {
  return a.device == b.device && a.identity == b.identity;
}

enum Owner_Query { NO_OWNER, WITH_OWNER };
enum Link_Rule { FOLLOW_LINKS, NOFOLLOW_LINKS };

// The information of the open file `file`. False with errno set when it cannot be had.
bool Info_Of(File_Handle file, File_Info& info, Owner_Query owner = NO_OWNER);

// The information of the file at the system path `path`, a link at its end followed or not.
// False with errno set (ENOENT when nothing is there).
bool Info_Of_Path(const std::string& path, File_Info& info, Link_Rule links);
