// What stands at a path, and whether the run may write there: for the files the user names
// (a report, a metrics file) and for the check of a configuration.
#pragma once

#include <string>

enum Path_Kind {
  PATH_ABSENT,     // nothing by that name
  PATH_REGULAR,
  PATH_DIRECTORY,
  PATH_LINK,       // a symbolic link, whatever it points to
  PATH_DEVICE,     // a character or block device
  PATH_FIFO,
  PATH_SOCKET,
  PATH_UNKNOWN,    // it could not be looked at: `error` says why
};

struct Path_Status {
  Path_Kind kind = PATH_UNKNOWN;
  int error = 0;  // an errno value, for PATH_UNKNOWN
};

// What stands at the system path `path`, a link taken as itself.
Path_Status Status_Of(const std::string& path);

// The same after following links: what the name leads to.
Path_Status Target_Status_Of(const std::string& path);

// The kind in a few words: "a directory", "a symbolic link" ...
const char* Path_Kind_Words(Path_Kind kind);

// 0 when the process may create and remove names in the directory at the system path `path`
// (with its effective user and groups, a read-only file system included); otherwise the errno
// value that says why not.
int Directory_Write_Error(const std::string& path);

// 0 when the regular file at the system path `path` can be opened and read; otherwise the
// errno value that says why not (EISDIR, or EINVAL for another kind of file).
int File_Read_Error(const std::string& path);
