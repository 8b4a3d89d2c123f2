// What an installation that was stopped midway leaves in BaseDir, recognised by the next run.
#pragma once

#include <string>

#include "update/list_file.h"

// Removes every regular file BaseDir/NAME.norvane-part whose NAME is a safe listed name or the
// list file's, and which is not listed itself: the new file that an installation across file
// systems was writing when the program was stopped. Nothing else is touched. A part file that
// cannot be removed is left silently; installing NAME reports it if it is still in the way.
void Remove_Install_Leftovers(const std::string& base_dir, const Entry_List& entries);
