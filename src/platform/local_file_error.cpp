#include "platform/local_file_error.h"

#include <cstring>

Local_File_Error::Local_File_Error(const std::string& action, const std::string& path, int error)
    : std::runtime_error(action + " " + path + ": " + std::strerror(error)),
      path_(path),
      error_(error) {}
