/*
 * Creates a directory with its missing parents, holds it open, and can take the created ones away
 * again. The constructor strips trailing separators from the system path, creates what is missing,
 * then opens the result. The list of created directories, outermost first, is what the removal
 * later walks from its end.
 */
#include "localfs/base_dir.h"

#include <algorithm>
#include <cerrno>

#include "platform/directory_lock.h"
#include "platform/file_info.h"
#include "platform/files.h"
#include "platform/local_file_error.h"
#include "platform/paths.h"
#include "platform/text.h"

std::string Directory_System_Path(const std::string& path) {
  std::string system = To_System_Path(path);
  const size_t root = Root_Length(system);
  // At least one character stays, so back() is never called on an empty string.
  while (system.size() > std::max<size_t>(root, 1) &&
         std::string_view(PATH_SEPARATORS).find(system.back()) != std::string_view::npos) {
    system.pop_back();
  }
  return system;
}

std::vector<std::string> Create_Missing_Directories(const std::string& path,
                                                    const std::string& shown,
                                                    unsigned permissions) {
  // From `path` upwards to the first that exists, then created downwards again.
  std::vector<std::string> missing;
  for (std::string at = path;;) {
    File_Info info;
    if (Info_Of_Path(at, info, FOLLOW_LINKS)) {
      if (!info.Is_Directory()) {
        // The list is empty only on the first pass: a non-directory at `path` itself gives EEXIST,
        // one further up ENOTDIR.
        throw Local_File_Error("cannot create directory", shown,
                               missing.empty() ? EEXIST : ENOTDIR);
      }
      break;
    }
    if (errno != ENOENT) throw Local_File_Error("cannot create directory", shown, errno);
    missing.push_back(at);
    const std::string parent = Parent_Path(at);
    if (parent.empty() || parent == at) break;
    at = parent;
  }
  std::reverse(missing.begin(), missing.end());
  std::vector<std::string> created;
  for (const std::string& dir : missing) {
    const unsigned dir_permissions = &dir == &missing.back() ? permissions : 0777;
    if (const int error = Make_Directory(dir, dir_permissions); error == 0) {
      created.push_back(dir);
    } else if (error != EEXIST) {
      throw Local_File_Error("cannot create directory", shown, error);
    }
  }
  return created;
}

// Members are initialized in the order the class declares them: the directories must exist before
// dir_ opens, and both steps read path_ because `path` has been moved from.
Base_Dir::Base_Dir(std::string path)
    : path_(std::move(path)),
      created_(Create_Missing_Directories(Directory_System_Path(path_), path_, 0777)),
      dir_(Directory::Open(Directory_System_Path(path_))) {
  if (!dir_.Valid()) throw Local_File_Error("cannot open directory", path_, errno);
}

bool Base_Dir::Still_There() const { return Still_Named(dir_, Directory_System_Path(path_)); }

void Base_Dir::Remove_Created_If_Empty() {
  // Removing refuses a directory that holds anything, which is exactly the test wanted.
  while (!created_.empty() && Remove_Directory(created_.back()) == 0) created_.pop_back();
}
