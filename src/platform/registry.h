// Stand-in for the registry: a registry export file named by NORVANE_REGISTRY.
#pragma once

#include <string>

// The string value `value_name` of the key `key_path` (e.g.
// "HKEY_LOCAL_MACHINE\\SOFTWARE\\...\\Settings"). Returns "" when the variable is unset, the file
// cannot be read, the key or value is missing, the value is not a string, or it is longer than
// 1023 characters. As when the file is imported, the last line that sets the value counts; the
// text ends at a NUL character.
std::string Read_Registry_String(const std::string& key_path, const std::string& value_name);
