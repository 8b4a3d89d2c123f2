// Names that a list file gives: which of them may be joined to a directory, and how to print
// them. Shared by the update run, the trust checks and the publisher's tool.
#pragma once

#include <string>
#include <string_view>

// True for a listed name that must not be joined to a directory: empty, "." or "..", or holding
// "/", "\", ":" or a control character (below 0x20, or 0x7F); on Windows also a name that
// Windows cannot hold (Is_Unsafe_System_Name, platform/paths.h).
bool Is_Unsafe_Name(std::string_view name);

// `name` with each control character shown as "?", for printing.
std::string Printable_Name(std::string_view name);
