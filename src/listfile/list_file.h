// The list file a location serves: its lines turned into the run's entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "listfile/listed_name.h"
#include "platform/file_descriptor.h"

inline constexpr int ENTRY_LISTED = 0;
inline constexpr int ENTRY_FETCHED = 4;

struct List_Entry {
  std::string name;  // exactly as written in the line
  uint32_t crc = 0;  // 0: a downloaded copy is not checked
  int state = ENTRY_LISTED;
};

using Entry_List = std::vector<List_Entry>;

// The longest line that can hold an entry: a name fits in a file system's 255 bytes and a
// CRC-32 in eight digits, so this leaves ample room. A longer line is no entry.
inline constexpr size_t LIST_LINE_LIMIT = 8 * 1024;

// Appends an entry for every "+" or "=" line of the list file at `path`; a line longer than
// LIST_LINE_LIMIT bytes is skipped, and never held in memory whole. Throws Local_File_Error
// when the file cannot be opened or read.
void Read_List_File(const std::string& path, const std::string& base_dir, Entry_List& entries);

// The same for the list file open as `file`, read from its current offset; `path` names it in
// errors.
void Read_List_File(File_Handle file, const std::string& path, Entry_List& entries);

// Hex digits 0-9 a-f; any other character repeats the previous digit. Low 32 bits kept.
uint32_t Hex_To_Number(std::string_view text);
