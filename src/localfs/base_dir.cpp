/*
 * Creates whatever part of a directory path is missing, then holds the directory open by
 * descriptor. The constructor keeps the list of directories it made, and Remove_Created_If_Empty
 * works from that list, so directories that were there before are left alone.
 */
#include "localfs/base_dir.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "platform/directory_lock.h"
#include "platform/local_file_error.h"
#include "platform/text.h"

namespace fs = std::filesystem;

// "/srv/x//" becomes "/srv/x", while "/" keeps its only slash.
std::string Directory_System_Path(const std::string& path) {
  std::string system = To_System_Path(path);
  while (system.size() > 1 && system.back() == '/') system.pop_back();
  return system;
}

std::vector<std::string> Create_Missing_Directories(const std::string& path,
                                                    const std::string& shown, mode_t mode) {
  // From `path` upwards to the first that exists, then created downwards again.
  std::vector<std::string> missing;
  // With only /a present, /a/b/c collects /a/b/c then /a/b, and the reversal puts /a/b first for
  // mkdir.
  for (fs::path at = path;;) {
    struct stat info {};
    if (stat(at.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) {
        throw Local_File_Error("cannot create directory", shown,
                               missing.empty() ? EEXIST : ENOTDIR);
      }
      break;
    }
    if (errno != ENOENT) throw Local_File_Error("cannot create directory", shown, errno);
    missing.push_back(at.string());
    const fs::path parent = at.parent_path();
    // A relative path runs out at an empty parent; the root is its own parent.
    if (parent.empty() || parent == at) break;
    at = parent;
  }
  std::reverse(missing.begin(), missing.end());
  std::vector<std::string> created;
  for (const std::string& dir : missing) {
    // Comparing addresses finds the last element, so `dir` must stay a reference.
    const mode_t dir_mode = &dir == &missing.back() ? mode : 0777;
    if (mkdir(dir.c_str(), dir_mode) == 0) {
      created.push_back(dir);
    } else if (errno != EEXIST) {
      throw Local_File_Error("cannot create directory", shown, errno);
    }
  }
  return created;
}

// Members initialize in declaration order, so path_ must stay declared before the two that read
// it.
Base_Dir::Base_Dir(std::string path)
    : path_(std::move(path)),
      created_(Create_Missing_Directories(Directory_System_Path(path_), path_, 0777)),
      dir_(open(Directory_System_Path(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (dir_.Get() < 0) throw Local_File_Error("cannot open directory", path_, errno);
}

bool Base_Dir::Still_There() const {
  return Still_Named(dir_.Get(), Directory_System_Path(path_));
}

size_t Base_Dir::Name_Max() const {
  // A negative result, for no limit or an error, falls back to NAME_MAX.
  const long limit = fpathconf(dir_.Get(), _PC_NAME_MAX);
  return limit > 0 && limit < NAME_MAX ? static_cast<size_t>(limit) : NAME_MAX;
}

void Base_Dir::Remove_Created_If_Empty() {
  // rmdir refuses a directory that holds anything, which is exactly the test wanted.
  while (!created_.empty() && rmdir(created_.back().c_str()) == 0) created_.pop_back();
}
