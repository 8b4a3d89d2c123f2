// The run's temporary directory, where every download is written before it is installed.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "localfs/local_files.h"
#include "platform/directory.h"
#include "platform/file_descriptor.h"
#include "platform/file_info.h"
#include "platform/system_time.h"

// Opened once per run, before anything is fetched. Every operation on its files goes through
// the directory's descriptor, so a directory or a link swapped in under its path later changes
// nothing; files are created exclusively and never through a link, and only the regular files
// that this object created are read back, stamped or installed.
class Temp_Dir {
 public:
  // Opens the directory `path` (the program's spelling, ending in its separator). A missing one
  // is created with mode 0700, its missing parents as usual. An existing one must be a
  // directory owned by the effective user or root that group and others cannot write to unless
  // its sticky bit is set; when the path's last component is a link, the link must be owned by
  // the effective user or root too. Throws Local_File_Error naming the path: "cannot create
  // directory" or "cannot open directory" with the system's reason, "cannot use temporary
  // directory" with the reason for a refusal.
  explicit Temp_Dir(std::string path);
  Temp_Dir(const Temp_Dir&) = delete;
  Temp_Dir& operator=(const Temp_Dir&) = delete;

  const std::string& Path() const { return path_; }
  const Directory& Dir() const { return dir_; }
  // True when the path still names the directory opened.
  bool Still_There() const;

  // Creates the file `name` afresh and open for writing: whatever stands at the name is removed
  // first (a link itself, never its target), then the file is created exclusively with mode
  // 0666 less the umask. Throws Local_File_Error("cannot create", ...) when it cannot be.
  File_Descriptor Create(const std::string& name);
  // Takes over the file `name` that an earlier run of this program left there, a partial
  // download: it must be a regular file owned by the effective user with a single link, so
  // that writing to it changes no file but this one (the directory itself is the run's own, see
  // the constructor). Returns it open for reading and writing at its start, noted as if Create
  // had made it; invalid when nothing stands at the name or what stands there is not such a file.
  File_Descriptor Adopt(const std::string& name);
  // Puts `content` at `name` in one step: a new file written beside it (the name followed by
  // "-new") is renamed over it, so that the name never holds half of it. For notes beside the
  // downloads, under names no listed file can have. Returns 0, or the errno of the step that
  // failed (EINVAL, say, for a name the file system refuses), leaving nothing behind.
  int Write_Note(const std::string& name, std::string_view content);
  // Reads the note `name` into `content`, checked as Adopt checks a partial. False when it is
  // missing, is not such a file, holds more than `limit` bytes or cannot be read.
  bool Read_Note(const std::string& name, size_t limit, std::string& content) const;
  // Notes the state of the file `name` that Create made, open as `file`, after the caller wrote
  // to it: Open, Set_Time and Install only accept the file in the state last noted, so a file
  // put in its place (even one that got the same inode number) is never taken for it.
  void Note_Written(const std::string& name, File_Handle file);
  // Opens for reading the file `name` that Create made. Returns it, or an invalid one with errno
  // set when it cannot be opened (ENOENT when it is gone). Throws Local_File_Error(`action`,
  // ...) when something else now stands at the name, or this object never created it.
  File_Descriptor Open(const std::string& name, const char* action) const;
  // Sets both times of the file `name` that Create made (Set_File_Time). Throws
  // Local_File_Error when it is gone, replaced, or its times cannot be set.
  void Set_Time(const std::string& name, const SYSTEMTIME& time);
  // Installs the file `name` that Create made as `target` (Install_File). Returns true when it
  // was installed; false, touching nothing, when it was installed already in this run (a name
  // listed twice). Throws Local_File_Error naming the copy when it vanished or was replaced,
  // and Install_File's naming the target when the target cannot be replaced.
  bool Install(const std::string& name, const Install_Target& target);
  // Removes whatever stands at `name`, never following a link. Failures are ignored.
  void Remove(const std::string& name);
  // Removes the directory when it is empty and its path still names it.
  void Remove_If_Empty() const;

 private:
  struct Created {
    uint64_t device;
    uint64_t identity;
    File_Time changed;  // which no one can set
    bool installed;
  };

  // The file at `name` as the state `info` says, against what Create and Note_Written noted.
  bool Is_Noted(const std::string& name, const File_Info& info) const;

  std::string path_;
  Directory dir_;
  std::unordered_map<std::string, Created> created_;
};
