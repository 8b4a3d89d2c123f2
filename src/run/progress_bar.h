// The texts of the progress bar that "-pb" shows on a terminal in place of a download's dots.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// What a download has done: "1.2 MiB of 4.0 MiB  30%  2.1 MiB/s  0:02 left" while it runs,
// "4.0 MiB 100%  2.1 MiB/s  in 0:02" once `final`. `total` -1 (not known) leaves out the
// total, the percentage and the time left. `elapsed_ms` is the time since it began.
std::string Progress_Status(int64_t done, int64_t total, int64_t elapsed_ms, bool final);

// `prefix`, a blank unless it ends in one, then `status`, within `columns - 1` columns (the
// last column would make a terminal wrap). When too wide, the status drops its last parts
// (time left, rate) while the prefix would keep fewer than 16 columns, then the prefix loses
// its beginning to "...", then the status its end. Columns count UTF-8 characters.
std::string Fit_Line(std::string_view prefix, std::string_view status, int columns);
