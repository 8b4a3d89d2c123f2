// The one error type for failures of local files: what was done, to which path, and why.
#pragma once

#include <stdexcept>
#include <string>

class Local_File_Error : public std::runtime_error {
 public:
  // `action` says what failed ("cannot create", "cannot read" ...), `path` as the program
  // spells it, `error` an error number (platform/system_error.h).
  Local_File_Error(const std::string& action, const std::string& path, int error);
  // The same with the reason in words, for refusals that no errno value names; Error_Code() is
  // `error` then.
  Local_File_Error(const std::string& action, const std::string& path, const std::string& reason,
                   int error);

  const std::string& Path() const { return path_; }
  int Error_Code() const { return error_; }

 private:
  std::string path_;
  int error_;
};
