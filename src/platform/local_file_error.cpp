/*
 * Builds the exception's text as action, path and reason, such as "cannot read a.ini: denied";
 * without a given reason, System_Error_Text words the error number.
 */
#include "platform/local_file_error.h"

#include "platform/system_error.h"

Local_File_Error::Local_File_Error(const std::string& action, const std::string& path, int error)
    : Local_File_Error(action, path, System_Error_Text(error), error) {}

Local_File_Error::Local_File_Error(const std::string& action, const std::string& path,
                                   const std::string& reason, int error)
    : std::runtime_error(action + " " + path + ": " + reason), path_(path), error_(error) {}
