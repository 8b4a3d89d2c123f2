// The file stage: every listed entry is decided (its rule, its comparison with the
// installation), the chosen files are fetched into TempDir (one at a time, or several at once
// ahead of the one being reported), and each entry is reported in list order.
#pragma once

#include "transfer/connect.h"
#include "transfer/download.h"
#include "update/list_file.h"
#include "update/update_context.h"

// Goes through `entries` in list order with the location `connected`; the first failure ends
// the stage. Returns 0, 1 (a file missing), 2 (a communication error) or 4 (a checksum
// failure). Throws Local_File_Error; either way a file fetched ahead of the entry where the stage
// ended is taken out of TempDir again, unless resuming keeps it for the next run.
int File_Stage(Update_Context& ctx, Connected_Location& connected, Entry_List& entries);

// What the download of `entry` must match: the one place where each entry's expectation is
// formed.
Download_Expect Expect_Of(const Update_Context& ctx, const List_Entry& entry);
