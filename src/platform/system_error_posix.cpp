/*
 * Returns the C library's own words for an errno value, copied into a string.
 */
#include <cstring>

#include "platform/system_error.h"

std::string System_Error_Text(int error) { return std::strerror(error); }
