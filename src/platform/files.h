// Reading, writing and stamping open files, and the operations on files named by their paths.
// Every path here is a system path (To_System_Path); every failure sets errno, or is returned
// as an errno value (system_error.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/file_descriptor.h"
#include "platform/file_info.h"

// How Open_For_Reading opens, flags to combine.
inline constexpr unsigned OPEN_NO_WAIT = 1;    // a FIFO or device at the path opens at once
inline constexpr unsigned OPEN_NO_FOLLOW = 2;  // a link at the path's end is refused (ELOOP)

// Opens the file at `path` for reading, from its start. A directory opens too (reading it then
// fails), as on POSIX. Invalid with errno set when it cannot be opened.
File_Descriptor Open_For_Reading(const std::string& path, unsigned flags = 0);

// Reads up to `size` bytes at the file's position, an interrupted read tried again. Returns the
// count (0 at the end), or -1 with errno set.
int64_t Read_Some(File_Handle file, void* data, size_t size);
// The same at `offset`, for several threads on one file; the file's position afterwards is
// left open (POSIX keeps it, Windows moves it).
int64_t Read_At(File_Handle file, void* data, size_t size, int64_t offset);
// Writes all of `data` at the file's position. Returns 0, or the error number of the write that
// failed (EIO for one that wrote nothing).
int Write_All(File_Handle file, const void* data, size_t size);
// Moves the file's position to `offset` from its start. False with errno set.
bool Seek_To(File_Handle file, int64_t offset);
// Cuts the file to nothing and moves its position to its start. Returns 0 or the error number.
int Truncate_Empty(File_Handle file);
// Waits until what was written to the file is on its disk. Returns 0 or the error number.
int Sync_File(File_Handle file);
// Tells the system that the file will be read front to back. Only a hint.
void Advise_Sequential(File_Handle file);
// Sets the last-access and last-write times. Returns 0 or the error number.
int Set_File_Times(File_Handle file, const File_Time& accessed, const File_Time& modified);
// Sets the permission bits (07777) of the file; nothing on Windows, which has none. Returns 0
// or the error number.
int Set_Permissions(File_Handle file, unsigned permissions);
// Sets the attributes that File_Info::attributes holds; nothing on POSIX. Returns 0 or the
// error number.
int Set_Attributes(File_Handle file, uint32_t attributes);

// Creates the file at `path` exclusively, never through a link, open for writing, with
// `permissions` less the umask (on Windows the directory's inherited access; 0600 and 0700
// give the owner alone access). Invalid with errno set (EEXIST when anything is there).
File_Descriptor Create_New_File(const std::string& path, unsigned permissions);
// Creates the directory at `path` with `permissions` as Create_New_File does. Returns 0 or the
// error number (EEXIST when anything is there).
int Make_Directory(const std::string& path, unsigned permissions);
// Removes the empty directory at `path`. Returns 0 or the error number.
int Remove_Directory(const std::string& path);
// Removes the file or link at `path`, or the directory when it is empty, as remove(3) does.
// Returns 0 or the error number.
int Remove_Path(const std::string& path);
// Removes the directory at `path` with everything in it, never following a link inside.
// Failures are ignored.
void Remove_Tree(const std::string& path);
// Renames `from` to `to`, replacing a file at `to` in one step. Returns 0 or the error number.
int Rename_Path(const std::string& from, const std::string& to);
// The absolute path of `path` with every link resolved, into `out`. False with errno set.
bool Real_Path(const std::string& path, std::string& out);
// The process's current directory, into `out`. False when it has none.
bool Current_Directory(std::string& out);
// Creates a new directory that only this user may use, under the system's directory for
// temporary files, and puts its system path into `out`. Returns 0 or the error number; `out`
// holds the path that failed then.
int Make_Private_Temp_Directory(const std::string& prefix, std::string& out);
// The number of this process, for names no other process picks.
unsigned long Process_Number();
