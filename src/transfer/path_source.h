// A location's files in a directory: a local drive, a mounted share.
#pragma once

#include <string>

#include "transfer/file_source.h"

// Files are named by their full paths. Only what lies inside the location's directory is
// served: a name whose path, links resolved, leads outside it counts as missing, so a link in a
// mirror cannot hand out a file of this machine. Links that stay inside are followed.
class Path_Source : public File_Source {
 public:
  // `location`: the location's directory, as the program spells it. A directory that does not
  // exist serves nothing.
  explicit Path_Source(const std::string& location);
  ~Path_Source() override;

  // The last-write time of the file `Name`, as local time with whole seconds. 0 with `time`
  // filled; -1, `time` unchanged, when the file cannot be read or lies outside the location.
  int Get_File_Time(SYSTEMTIME& time) override;
  // Opens the file `name` for reading. 0 when it is open; -1 when it is missing, lies outside
  // the location, is not a regular file (a directory, a FIFO, a device) or cannot be opened.
  // Its reads throw Local_File_Error when they fail. A continuation reads on after its offset
  // when the file still has the size and last-write time of `from.version`.
  int Open_From(const std::string& name, const Continuation& from) override;

 private:
  // True when `name` resolves to a path below the location, which goes into `resolved`;
  // otherwise `why` (when given) says why not.
  bool Resolve_Inside(const std::string& name, std::string& resolved,
                      std::string* why = nullptr) const;
  // Gives -1 with Last_Failure saying `why`.
  int Refuse(const std::string& why);

  std::string location_;  // as the program spells it
};
