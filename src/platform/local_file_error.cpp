/*
 * Joins action, path and reason into one message, and keeps path and error number for the catcher.
 */
#include "platform/local_file_error.h"

#include <cstring>

// Delegates with strerror's words as the reason.
Local_File_Error::Local_File_Error(const std::string& action, const std::string& path, int error)
    : Local_File_Error(action, path, std::strerror(error), error) {}

Local_File_Error::Local_File_Error(const std::string& action, const std::string& path,
                                   const std::string& reason, int error)
    : std::runtime_error(action + " " + path + ": " + reason), path_(path), error_(error) {}
