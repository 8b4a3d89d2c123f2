// Owns an open file or directory of the system and closes it on every way out.
#pragma once

#include <utility>

#ifdef _WIN32
// A HANDLE. The Windows side never keeps INVALID_HANDLE_VALUE: no file is null.
using File_Handle = void*;
inline constexpr File_Handle NO_FILE = nullptr;
#else
using File_Handle = int;
inline constexpr File_Handle NO_FILE = -1;
#endif

// Closes `file`. Returns 0, or the error number of a failed close: on some file systems the
// last write error only shows here.
int Close_File(File_Handle file);

class File_Descriptor {
 public:
  explicit File_Descriptor(File_Handle file = NO_FILE) : file_(file) {}
  ~File_Descriptor() {
    if (file_ != NO_FILE) Close_File(file_);
  }
  File_Descriptor(const File_Descriptor&) = delete;
  File_Descriptor& operator=(const File_Descriptor&) = delete;
  File_Descriptor(File_Descriptor&& other) noexcept : file_(other.Release()) {}
  File_Descriptor& operator=(File_Descriptor&& other) noexcept {
    if (this != &other) {
      if (file_ != NO_FILE) Close_File(file_);
      file_ = other.Release();
    }
    return *this;
  }

  // The open file; NO_FILE when the open failed.
  File_Handle Get() const { return file_; }
  bool Valid() const { return file_ != NO_FILE; }

  // Hands the file over to the caller, who closes it from now on.
  File_Handle Release() { return std::exchange(file_, NO_FILE); }

  // Closes now. Returns 0, or the error number of a failed close.
  int Close() { return Close_File(std::exchange(file_, NO_FILE)); }

 private:
  File_Handle file_;
};
