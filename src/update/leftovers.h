// The new file that an installation across file systems writes beside its target, and what an
// installation that was stopped midway leaves of it in BaseDir, recognised by the next run.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>

#include "listfile/list_file.h"
#include "localfs/base_dir.h"

// Every name the run may install: the safe listed names and the list file's.
using Listed_Names = std::unordered_set<std::string_view>;

// What the run keeps beside the listed files: the list file, and with a signed set its
// manifest and signature too.
enum Kept_Files { KEPT_LIST, KEPT_LIST_AND_SIGNED };

// The names of `entries` (which must outlive the set) and of the files kept beside them.
Listed_Names Listed_Names_Of(const Entry_List& entries, Kept_Files kept = KEPT_LIST);

// The name of the new file written beside `target` in a directory whose names hold at most
// `name_max` bytes: `target` followed by ".norvane-part" when that fits and is no listed name;
// otherwise `target` cut short at a character's boundary, "~" and the eight hex digits of the
// CRC-32 of `target`, then ".2", ".3" ... while the name is still listed, and ".norvane-part".
// Never a listed name, never longer than `name_max` for a target that fits in it.
std::string Part_File_Name(std::string_view target, size_t name_max, const Listed_Names& listed);

// The name under which an installation keeps the old file of `target` until the whole set is
// installed, where a target in use can stop it midway (files.h, FILES_IN_USE_BLOCK_REPLACING):
// as Part_File_Name, with ".norvane-old".
std::string Kept_File_Name(std::string_view target, size_t name_max, const Listed_Names& listed);

// Removes every regular file of BaseDir whose name is the Part_File_Name of a safe listed name
// or of a file kept beside them: the new file that an installation across file systems was writing
// when the program was stopped; and where old files are kept, their Kept_File_Name too. Nothing else is touched, links and directories of such a name
// neither. A part file that cannot be removed is left silently; installing its target reports
// it if it is still in the way.
void Remove_Install_Leftovers(const Base_Dir& base, const Entry_List& entries,
                              Kept_Files kept = KEPT_LIST);
