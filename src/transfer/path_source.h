// A location's files in a directory: a local drive, a mounted share.
#pragma once

#include <string>

#include "transfer/file_source.h"

class Path_Source : public File_Source {
 public:
  // Keeps nothing: files are opened by their full names.
  Path_Source() = default;
  ~Path_Source() override;

  // The last-write time of the file `Name`, as local time with whole seconds. 0 with `time`
  // filled; -1, `time` unchanged, when the file cannot be read.
  int Get_File_Time(SYSTEMTIME& time) override;
  // Opens the file `name` for reading. 0 when it is open; -1 when it is missing, a directory
  // or cannot be opened. Its reads throw Local_File_Error when they fail.
  int Open(const std::string& name) override;
};
