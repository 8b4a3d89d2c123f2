// The file stage: every listed entry is decided (its rule, its comparison with the
// installation), the chosen files are fetched into TempDir (one at a time, or several at once
// ahead of the one being reported), and each entry is reported in list order.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "listfile/list_file.h"
#include "transfer/connect.h"
#include "transfer/download.h"
#include "update/update_context.h"

// File_Stage's result when a copy failed its check and the list changed (Stage_Restart).
inline constexpr int STAGE_RESTART = -2;

// What a run with RestartOnChange asks of one pass of the file stage.
struct Stage_Restart {
  // Asked once a copy failed its check and every transfer ahead has stopped: true when the
  // location's list file is no longer the one in use. Empty: the failure stands.
  std::function<bool()> list_changed;
  // Filled when the stage returns STAGE_RESTART: the entry whose copy failed, how, and the
  // files that it and the transfers ahead left whole in TempDir (the failed copy among them).
  std::string failed;
  std::string reason;
  std::vector<std::string> left;
};

// Goes through `entries` in list order with the location `connected`; the first failure ends
// the stage. Returns 0, 1 (a file missing), 2 (a communication error) or 4 (a checksum
// failure); STAGE_RESTART, with nothing printed for the failure, when a copy failed its check
// and `restart` says the list changed. An entry whose name ctx.carried holds with what the
// entry must be is taken as fetched, with no request. Throws Local_File_Error; either way a
// file fetched ahead of the entry where the stage ended is taken out of TempDir again, unless
// resuming keeps it for the next run or a restart takes it along.
int File_Stage(Update_Context& ctx, Connected_Location& connected, Entry_List& entries,
               Stage_Restart* restart = nullptr);

// What the download of `entry` must match: the one place where each entry's expectation is
// formed.
Download_Expect Expect_Of(const Update_Context& ctx, const List_Entry& entry);
