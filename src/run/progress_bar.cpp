/*
 * Makes the text of the progress bar's line. Progress_Status words the state of a transfer, and
 * Fit_Line puts it behind the line's existing text and shortens both to the terminal's width. The
 * two are tied by a convention: the rate and the time are set off by two spaces, and Fit_Line
 * looks for such gaps to drop parts from the end. Widths count UTF-8 characters as one column
 * each, however wide a terminal shows them.
 */
#include "run/progress_bar.h"

#include <algorithm>
#include <cstdio>

namespace {

// 1023 gives "1023 B" and 1536 gives "1.5 KiB"; beyond the last unit the number just grows, as in
// "2048.0 TiB".
std::string Size_Text(int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char* UNITS[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(UNITS)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, UNITS[unit]);
  return text;
}

// 65 gives "1:05" and 3725 gives "1:02:05".
std::string Duration_Text(int64_t seconds) {
  char text[32];
  if (seconds >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  }
  return text;
}

// In UTF-8 each byte of a character after its first has 10 as its top two bits.
bool Is_Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

size_t Columns_Of(std::string_view text) {
  size_t columns = 0;
  for (char c : text) columns += Is_Continuation(c) ? 0 : 1;
  return columns;
}

// The end of `text` that takes at most `columns` columns, starting on a whole character.
std::string_view Tail(std::string_view text, size_t columns) {
  size_t start = text.size();
  for (size_t taken = 0; start > 0 && taken < columns; ++taken) {
    --start;
    while (start > 0 && Is_Continuation(text[start])) --start;
  }
  return text.substr(start);
}

// The beginning of `text` that takes at most `columns` columns.
std::string_view Head(std::string_view text, size_t columns) {
  size_t end = 0;
  size_t taken = 0;
  while (end < text.size()) {
    if (!Is_Continuation(text[end])) {
      // The limit is tested only at a character's first byte, so the last character taken keeps
      // all its bytes.
      if (taken == columns) break;
      ++taken;
    }
    ++end;
  }
  return text.substr(0, end);
}

}  // namespace

std::string Progress_Status(int64_t done, int64_t total, int64_t elapsed_ms, bool final) {
  // Without a usable total, either -1 or already exceeded, the percentage and the time left are
  // omitted.
  const bool known = total >= 0 && done <= total;
  std::string status = Size_Text(done);
  if (known && !(final && done == total)) status += " of " + Size_Text(total);
  if (known) {
    // An empty file counts as complete, which also avoids dividing by zero. The division rounds
    // down, so 999 of 1000 bytes show 99%.
    const int64_t percent = total == 0 ? 100 : done * 100 / total;
    status += " " + std::string(percent < 10 ? "  " : percent < 100 ? " " : "") +
              std::to_string(percent) + "%";
  }
  // A rate over the first moments says nothing yet.
  const int64_t rate = elapsed_ms >= 200 ? done * 1000 / elapsed_ms : -1;
  // A rate of -1 marks the first 200 ms, which also keeps an elapsed time of 0 out of the
  // division.
  status += "  " + (rate >= 0 ? Size_Text(rate) + "/s" : std::string("--/s"));
  if (final) {
    status += "  in " + Duration_Text(elapsed_ms / 1000);
  } else if (known) {
    // Rounded up: 1500 bytes left at 1000 a second give 2 seconds, not 1.
    const std::string left = rate > 0 ? Duration_Text((total - done + rate - 1) / rate) : "--:--";
    status += "  " + left + " left";
  }
  return status;
}

std::string Fit_Line(std::string_view prefix, std::string_view bare_status, int columns) {
  std::string status =
      (prefix.empty() || prefix.back() == ' ' ? "" : " ") + std::string(bare_status);
  // One column stays free, since filling the last one can make a terminal wrap, and the next
  // carriage return would then miss the start of the line.
  const size_t width = columns > 1 ? static_cast<size_t>(columns - 1) : 0;
  // The name matters more than the rate and the time left: on a narrow terminal those go
  // first, from the end, while the prefix would keep fewer than this many columns.
  const size_t prefix_wanted = std::min<size_t>(Columns_Of(prefix), 16);
  // With 40 columns, a 50-column prefix ending in a space and "1.0 MiB of 4.0 MiB  25%  512.0
  // KiB/s  0:06 left", the width is 39. The time and then the rate go, leaving 23 columns of
  // status and 16 for the prefix: "..." and its last 13.
  while (Columns_Of(status) + prefix_wanted > width) {
    const size_t gap = status.rfind("  ");
    if (gap == std::string::npos || gap == 0) break;
    // A one-digit percentage has three spaces before it and rfind finds the last two, so the
    // remaining one is trimmed afterwards.
    status.erase(gap);
    while (!status.empty() && status.back() == ' ') status.pop_back();
  }
  const size_t status_columns = Columns_Of(status);
  if (status_columns >= width) return std::string(Head(status, width));
  const size_t room = width - status_columns;
  if (Columns_Of(prefix) <= room) return std::string(prefix) + status;
  static constexpr std::string_view ELLIPSIS = "...";
  // With three columns or fewer the dots would leave nothing of the prefix, so its end is shown
  // without them.
  if (room <= ELLIPSIS.size()) return std::string(Tail(prefix, room)) + status;
  return std::string(ELLIPSIS) + std::string(Tail(prefix, room - ELLIPSIS.size())) + status;
}
