// Keeping two runs out of one directory: a lock on the directory itself, held by its open
// descriptor. No lock file exists, so none can go stale: closing the descriptor or the end of
// the process (a SIGKILL too) releases it. Open the descriptor with O_CLOEXEC so that no
// program the run starts inherits it.
#pragma once

#include <chrono>
#include <string>

enum Lock_Result { LOCK_TAKEN, LOCK_BUSY };

// Takes an exclusive lock on the open directory `fd`, trying again until `deadline` while
// another open descriptor of it holds one. Returns LOCK_TAKEN, also on a file system that has
// no locks (there is nothing to take then); LOCK_BUSY when it is still held at the deadline.
Lock_Result Lock_Directory(int fd, std::chrono::steady_clock::time_point deadline);

// Opens the lock file at the system path `path`, creating it empty with mode 0600 when it is
// missing, never through a link: for state that is replaced by rename, which a lock on the
// state's own file would not survive. Returns the descriptor (close-on-exec), or -1 with errno.
int Open_Lock_File(const std::string& path);

// Takes an exclusive lock on the open lock file `fd`, as Lock_Directory does on a directory.
Lock_Result Lock_File(int fd, std::chrono::steady_clock::time_point deadline);

// True when the system path `path` still names the directory open as `fd`: a run that waited
// for a lock finds out so whether the holder removed or replaced the directory meanwhile.
bool Still_Named(int fd, const std::string& path);

// True when the descriptors `a` and `b` are open on one and the same directory: one lock
// covers both then (a second one, through another descriptor, would wait for the first).
bool Same_Directory(int a, int b);
