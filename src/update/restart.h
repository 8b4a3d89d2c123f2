// RestartOnChange: when a copy fails its check while the location's list file is no longer the
// one the run began with, the run takes the new list and starts its file stage again, at most
// MAX_RESTARTS times, taking over the copies already in TempDir that the new list wants as they
// are. A site mirror that switches its set while a client runs makes exactly this happen.
#pragma once

#include <string>
#include <vector>

#include "listfile/list_file.h"
#include "transfer/download.h"
#include "update/update_context.h"

inline constexpr size_t MAX_RESTARTS = 2;

// True when a copy that holds `held` is the file `expect` describes: every check the
// expectation makes passes, and it makes at least one (a copy for an entry that checks nothing
// could be any version of it, so it is fetched again).
bool Copy_Matches(const Copy_Digest& held, const Download_Expect& expect);

// After a restart's new list was read: the files `names` that the run wrote to TempDir (each
// name once or more; those carried before among them) are measured and become ctx.carried; one
// that can no longer be read as written goes. With a signed set their SHA-256 is measured too.
// When TempDir is BaseDir a copy is the installed file itself, which the next pass compares
// anyway: nothing is carried then. Notes that would let a later run continue a carried copy
// go, the copy being whole. Throws nothing.
void Carry_Copies(Update_Context& ctx, const std::vector<std::string>& names);

// After the file stage's last pass: removes from TempDir every carried copy that no entry of
// `entries` took (none is ENTRY_FETCHED under its name), so that TempDir holds only what is
// installed.
void Drop_Untaken(Update_Context& ctx, const Entry_List& entries);
