// Owns an open file descriptor and closes it on every way out.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

class File_Descriptor {
 public:
  explicit File_Descriptor(int fd = -1) : fd_(fd) {}
  ~File_Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  File_Descriptor(const File_Descriptor&) = delete;
  File_Descriptor& operator=(const File_Descriptor&) = delete;
  File_Descriptor(File_Descriptor&& other) noexcept : fd_(other.Release()) {}
  File_Descriptor& operator=(File_Descriptor&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) close(fd_);
      fd_ = other.Release();
    }
    return *this;
  }

  // The descriptor; negative when the open failed.
  int Get() const { return fd_; }

  // Hands the descriptor over to the caller, who closes it from now on.
  int Release() { return std::exchange(fd_, -1); }

  // Closes now. Returns 0, or the errno of a failed close: on some file systems the last write
  // error only shows here.
  int Close() {
    int fd = std::exchange(fd_, -1);
    return close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};
