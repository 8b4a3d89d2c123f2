// Everything the user is told goes to the console and, in the same words, to the log.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

class Dual_Output {
 public:
  // Either sink may be null; the writer does not own them.
  Dual_Output(std::ostream* console, std::ostream* log) : console_(console), log_(log) {}
  virtual ~Dual_Output() = default;

  Dual_Output& Text(std::string_view text);
  // One line feed, then both sinks are flushed.
  Dual_Output& End_Line();
  Dual_Output& Flag(bool value);  // "TRUE" or "FALSE"
  Dual_Output& Char(char c);
  Dual_Output& Number(int32_t value);
  // A progress mark: written like Char, and the console is flushed when the last flush is
  // more than 100 ms ago, so a long download shows its dots as they come without paying a
  // flush for each one. With the progress bar on, the mark goes to the log alone.
  Dual_Output& Progress(char c);
  // The last character written; '\n' before anything was.
  char Last_Char() const { return last_char_; }

  // From now on the console shows each download as its line updated in place, with the bytes
  // done, the percentage, the rate and the time left, instead of the dots; the log keeps them.
  // `columns` is the console's width; 0 leaves the dots on the console.
  void Use_Progress_Bar(int columns) { bar_columns_ = columns; }
  // A download has `done` bytes of the `total` expected (-1: not known). Only the progress bar
  // shows it; the next text or line end leaves the bar's last state on the line.
  Dual_Output& Transfer_Progress(int64_t done, int64_t total) {
    if (bar_columns_ > 0) Draw_Bar(done, total);
    return *this;
  }

 private:
  void Write(std::string_view text);
  void Draw_Bar(int64_t done, int64_t total);
  // Leaves the bar's final state on the console line, which then goes on as usual.
  void Freeze_Bar();

  std::ostream* console_;
  std::ostream* log_;
  int64_t last_flush_ms_ = 0;  // the coarse monotonic clock at the last console flush
  char last_char_ = '\n';

  int bar_columns_ = 0;
  // The console's line since its last line end, to redraw it with the bar behind; kept only
  // while the bar is on.
  std::string console_line_;
  bool bar_shown_ = false;
  int64_t bar_done_ = 0;
  int64_t bar_total_ = -1;
  int64_t bar_start_ms_ = 0;
  int64_t bar_drawn_ms_ = 0;
};

// The text of message `id` (1 to 14); "" for any other id.
std::string_view Message_Text(int id);

// Prints message `id` and a line end; returns `code` unchanged.
int Print_Message(Dual_Output& out, int id, int code);

// Prints message `id` with a line "Reason: " and `reason` right after the message's own line,
// before the empty line that ends messages 5, 7 and 8; as Print_Message without a reason when
// `reason` is empty. Returns `code` unchanged.
int Print_Message(Dual_Output& out, int id, int code, std::string_view reason);

// Prints "Error: unknow symbol in parameter " and `key` and a line end; returns 10.
int Print_Unknown_Symbol(Dual_Output& out, std::string_view key);
