#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/system_error.h"

namespace {

// The words POSIX systems give, so that a message reads the same on both systems; the C
// library of Windows knows only some of these numbers.
const char* Posix_Words(int error) {
  switch (error) {
    case EPERM: return "Operation not permitted";
    case ENOENT: return "No such file or directory";
    case EINTR: return "Interrupted system call";
    case EIO: return "Input/output error";
    case EBADF: return "Bad file descriptor";
    case EAGAIN: return "Resource temporarily unavailable";
    case ENOMEM: return "Cannot allocate memory";
    case EACCES: return "Permission denied";
    case EEXIST: return "File exists";
    case EXDEV: return "Invalid cross-device link";
    case ENOTDIR: return "Not a directory";
    case EISDIR: return "Is a directory";
    case EINVAL: return "Invalid argument";
    case EFBIG: return "File too large";
    case ENOSPC: return "No space left on device";
    case EMLINK: return "Too many links";
    case ENOSYS: return "Function not implemented";
    case ENOTEMPTY: return "Directory not empty";
    case ELOOP: return "Too many levels of symbolic links";
    case EOVERFLOW: return "Value too large for defined data type";
    case EBADMSG: return "Bad message";
    case EOPNOTSUPP: return "Operation not supported";
    default: return nullptr;
  }
}

}  // namespace

std::string System_Error_Text(int error) {
  if (error < WINDOWS_ERROR_BASE) {
    if (const char* words = Posix_Words(error)) return words;
    return std::strerror(error);
  }
  const DWORD code = static_cast<DWORD>(error - WINDOWS_ERROR_BASE);
  char* text = nullptr;
  const DWORD size = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string words = size > 0 && text != nullptr ? std::string(text, size) : "";
  LocalFree(text);
  // The system's texts end in a full stop and a line end; the program's reasons end in neither.
  while (!words.empty() && (words.back() == '\n' || words.back() == '\r' ||
                            words.back() == ' ' || words.back() == '.')) {
    words.pop_back();
  }
  if (words.empty()) {
    char fallback[32];
    std::snprintf(fallback, sizeof fallback, "Windows error %lu", static_cast<unsigned long>(code));
    words = fallback;
  }
  return words;
}
