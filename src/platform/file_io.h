// Plain file operations for the chunk store and the files cut into chunks: reading at an
// offset, files created exclusively and given their final name only once, the data of a
// whole file system made durable at once. Paths are system paths (slashes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/file_descriptor.h"
#include "platform/files.h"  // Write_All

// Opens the regular file `path` for reading, never through a link at its last component.
// Returns 0 with `out` open; the errno of the failed open (ELOOP for a link) or EINVAL for
// something that is not a regular file (a directory, a pipe).
int Open_Regular_File(const std::string& path, File_Descriptor& out);

// Reads up to `size` bytes at `offset` of the open file `fd` into `buffer`, without moving the
// file's position. Returns 0 with `got` the count read (less than `size` only at the end of
// the file); the errno of a failed read.
int Read_At(int fd, uint64_t offset, void* buffer, size_t size, size_t& got);

// Reads exactly `size` bytes at `offset`. Returns 0; EIO when the file ends before them
// (it shrank); the errno of a failed read.
int Read_Exactly_At(int fd, uint64_t offset, void* buffer, size_t size);

// The size of the open file `fd`. Returns 0 with `size` set, or the errno of the failed
// status call.
int File_Size(int fd, uint64_t& size);

// Creates the new file `path` for writing with mode 0644 less the umask; fails with EEXIST
// when anything stands at the name, a link included. Returns 0 with `out` open, or errno.
int Create_New_File(const std::string& path, File_Descriptor& out);

// Gives the file `from` the further name `to` when nothing stands at `to`, so that a name
// once given never gets other bytes. Returns 0 when `to` was given; EEXIST when something
// stands there already (left as it is); another errno when it failed. `from` keeps its own
// name. On a file system without hard links the file is renamed to `to` instead, after a
// check that nothing stands there.
int Link_New_Name(const std::string& from, const std::string& to);

// Removes the file `path`. Returns 0, or errno (ENOENT when nothing was there).
int Remove_File(const std::string& path);

// Creates the directory `path` with mode 0755 less the umask. Returns 0, also when a directory
// stands there already; the errno otherwise (ENOTDIR when something else stands there).
int Make_Directory(const std::string& path);

// Makes every file written on the file system that holds `path` durable, so that many files
// written one after another cost one wait for the disk instead of one each. Returns 0 or errno.
int Sync_File_System(const std::string& path);
