// For the POSIX sources of the platform only: the File_Info of a stat record.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_info.h"

inline File_Info Info_From_Stat(const struct stat& status) {
  File_Info info;
  if (S_ISREG(status.st_mode)) {
    info.kind = KIND_REGULAR;
  } else if (S_ISDIR(status.st_mode)) {
    info.kind = KIND_DIRECTORY;
  } else if (S_ISLNK(status.st_mode)) {
    info.kind = KIND_LINK;
  }
  info.size = static_cast<int64_t>(status.st_size);
  info.accessed = {status.st_atim.tv_sec, static_cast<int32_t>(status.st_atim.tv_nsec)};
  info.modified = {status.st_mtim.tv_sec, static_cast<int32_t>(status.st_mtim.tv_nsec)};
  info.changed = {status.st_ctim.tv_sec, static_cast<int32_t>(status.st_ctim.tv_nsec)};
  info.device = static_cast<uint64_t>(status.st_dev);
  info.identity = static_cast<uint64_t>(status.st_ino);
  info.links = static_cast<uint64_t>(status.st_nlink);
  info.permissions = static_cast<unsigned>(status.st_mode & 07777);
  if (status.st_uid == geteuid()) {
    info.owner = OWNER_RUN;
  } else if (status.st_uid == 0) {
    info.owner = OWNER_SYSTEM;
  }
  info.others_may_change =
      (status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (status.st_mode & S_ISVTX) == 0;
  return info;
}
