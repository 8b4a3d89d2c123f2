// Keeping two runs out of one directory: a lock that no file holds, so none can go stale. On
// POSIX it is the directory's own lock, held by its open handle; on Windows a named mutex of
// the system keyed by the directory's volume and file identity, held by the Directory. Closing
// the directory or the end of the process (a kill too) releases it.
#pragma once

#include <chrono>
#include <string>

#include "platform/directory.h"

enum Lock_Result { LOCK_TAKEN, LOCK_BUSY };

// Takes an exclusive lock on the open directory `dir`, trying again until `deadline` while
// another Directory of it holds one, in this process or another. Returns LOCK_TAKEN, also on a
// file system that has no locks (there is nothing to take then); LOCK_BUSY when it is still
// held at the deadline.
Lock_Result Lock_Directory(const Directory& dir, std::chrono::steady_clock::time_point deadline);

// Opens the lock file at the system path `path`, creating it empty with mode 0600 when it is
// missing, never through a link: for state that is replaced by rename, which a lock on the
// state's own file would not survive. Invalid with errno set when it cannot be opened.
File_Descriptor Open_Lock_File(const std::string& path);

// Takes an exclusive lock on the open lock file `file`, as Lock_Directory does on a directory.
Lock_Result Lock_File(const File_Descriptor& file, std::chrono::steady_clock::time_point deadline);

// True when the system path `path` still names the directory open as `dir`: a run that waited
// for a lock finds out so whether the holder removed or replaced the directory meanwhile.
bool Still_Named(const Directory& dir, const std::string& path);

// True when `a` and `b` are open on one and the same directory: one lock covers both then (a
// second one, through another Directory, would wait for the first).
bool Same_Directory(const Directory& a, const Directory& b);
