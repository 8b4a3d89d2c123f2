// The product's directory, open for one run.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/directory.h"

// The system path of a directory that the program spells with a trailing separator, without it
// (a root keeps its own: "/", and on Windows "C:\").
std::string Directory_System_Path(const std::string& path);

// Creates the directory at the system path `path` and each of its missing parents, the
// parents with the permissions 0777 and `path` itself with `permissions` (both less the umask;
// on Windows, 0700 gives the directory an access list of its own that admits its owner, SYSTEM
// and Administrators alone). Returns the directories it created, outermost first; an empty
// list when `path` existed. Throws Local_File_Error("cannot create directory", `shown`, errno)
// when one cannot be created, and with EEXIST when something other than a directory stands at
// `path`.
std::vector<std::string> Create_Missing_Directories(const std::string& path,
                                                    const std::string& shown,
                                                    unsigned permissions);

// BaseDir, held open from the start of the run to its end: installations go into it through its
// handle, and the run's lock is taken on it. A BaseDir that does not exist yet is created
// at the start, so that it can be locked before anything is fetched, and removed again at the
// end when the run put nothing into it.
class Base_Dir {
 public:
  // Opens the directory `path` (the program's spelling, ending in its separator), creating it
  // and its missing parents first. Throws Local_File_Error when it cannot be created or opened.
  explicit Base_Dir(std::string path);
  Base_Dir(const Base_Dir&) = delete;
  Base_Dir& operator=(const Base_Dir&) = delete;

  const std::string& Path() const { return path_; }
  const Directory& Dir() const { return dir_; }
  // True when the path still names the directory opened.
  bool Still_There() const;
  // The longest name a file in it may have, in bytes.
  size_t Name_Max() const { return dir_.Name_Max(); }
  // Removes the directories that the constructor created, innermost first, as long as each is
  // empty. Nothing else is touched.
  void Remove_Created_If_Empty();

 private:
  std::string path_;
  std::vector<std::string> created_;
  Directory dir_;
};
