// For the Windows sources of the platform only: the conversions every one of them needs.
#pragma once

#include <windows.h>
#include <winternl.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "platform/file_info.h"

// The program's texts are bytes of the ANSI code page, as the design's A functions take them.
// Returns the UTF-16 form; false when `text` holds a byte sequence the code page has no
// character for.
bool Ansi_To_Wide(std::string_view text, std::wstring& out);
// The ANSI form of `text`; a character the code page lacks becomes "?".
std::string Wide_To_Ansi(std::wstring_view text);

// The full path of `path` in the \\?\ form that lifts MAX_PATH: "." and ".." resolved, either
// separator taken, relative paths taken from the current directory. False with errno set.
bool Wide_Full_Path(const std::string& path, std::wstring& out);

// A name in a directory as the system holds it. ':' cannot stand in a Windows name; the names
// the program makes for itself with one (a resume note, "NAME:resume") hold U+F03A in its
// place, as the tools that share a disk with POSIX systems spell it. No listed name can hold
// that character (Is_Unsafe_System_Name refuses it), so no listed file can have such a name.
std::wstring Wide_Name(const std::string& name);
// The program's form of a name the system gives: the reverse of Wide_Name.
std::string Name_From_Wide(std::wstring_view name);

// Sets errno from the Windows error `error` (GetLastError) and returns the value set: the
// errno value of a condition the program tells apart, else WINDOWS_ERROR_BASE + `error`.
int Set_Errno_From(DWORD error);
int Errno_From(DWORD error);
// The same for an NTSTATUS of the native calls.
int Set_Errno_From_Status(NTSTATUS status);

// FILETIME counts 100 ns since 1601-01-01 UTC.
File_Time From_File_Time(const FILETIME& time);
File_Time From_File_Time(LARGE_INTEGER time);
FILETIME To_File_Time(const File_Time& time);

// The File_Info of the open `handle` (a file, a directory or a reparse point opened as
// itself). False with errno set.
bool Windows_Info(HANDLE handle, File_Info& info, Owner_Query owner);

// Opens `name` in the directory `root` (or the full NT path `name` when `root` is null) with
// the native call that takes a directory handle, the only one that opens relative to a
// directory. Returns the handle; null with errno set.
// `security` gives a file or directory that it creates its access; null leaves it to the parent.
HANDLE Open_Relative(HANDLE root, const std::wstring& name, ACCESS_MASK access, ULONG share,
                     ULONG disposition, ULONG options, ULONG attributes = FILE_ATTRIBUTE_NORMAL,
                     PSECURITY_DESCRIPTOR security = nullptr);

// Every open shares with every other, as POSIX files do: others may read, write, rename and
// remove what the run holds open, and the run what they hold, unless they refuse it.
inline constexpr ULONG SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A security descriptor that admits the run's user, SYSTEM and Administrators alone, for new
// files and directories that must be private (the forms of 0600 and 0700); null when it cannot
// be made. LocalFree it.
PSECURITY_DESCRIPTOR Private_Security();

// Runs `call`, which returns a Windows error (0 for success), again while it fails with access
// denied (5) or a sharing violation (32) for up to about a second: indexers and virus scanners
// hold a new or changed file open for a moment. Returns the last error.
template <typename Call>
DWORD Retry_While_Held(Call call) {
  constexpr int TRIES = 20;
  constexpr auto PAUSE = std::chrono::milliseconds(50);
  DWORD error = call();
  for (int tried = 1; tried < TRIES && (error == ERROR_ACCESS_DENIED ||
                                        error == ERROR_SHARING_VIOLATION);
       ++tried) {
    std::this_thread::sleep_for(PAUSE);
    error = call();
  }
  return error;
}
