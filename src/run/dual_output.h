// Everything the user is told goes to the console and, in the same words, to the log.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

// The syslog priorities that the journal's console gives its lines.
inline constexpr int PRIORITY_ERROR = 3;
inline constexpr int PRIORITY_WARNING = 4;
inline constexpr int PRIORITY_INFO = 6;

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
  // and the journal show it: the bar draws it, and the next text or line end leaves the bar's
  // last state on the line; the journal puts the bytes in place of the dots.
  Dual_Output& Transfer_Progress(int64_t done, int64_t total) {
    if (bar_columns_ > 0) {
      Draw_Bar(done, total);
    } else if (journal_) {
      journal_bytes_ = done;
    }
    return *this;
  }

  // From now on the console is written for the journal: each line goes out whole with its
  // syslog priority in front ("<3>" errors, "<4>" warnings, "<6>" the rest), empty lines are
  // left out, and a download shows its size instead of its dots. The log is unchanged.
  void Use_Journal() { journal_ = true; }
  bool Journal() const { return journal_; }
  // The lines ended from now until Auto_Priority get `priority`, whatever their words say: the
  // failure of a location that the run may still get past is a warning, not an error.
  void Set_Priority(int priority) { priority_ = priority; }
  void Auto_Priority() { priority_ = 0; }
  // One line to the console alone (in the journal's form with Use_Journal): what the journal
  // shows beyond the transcript.
  Dual_Output& Console_Line(std::string_view text, int priority = 0);

 private:
  void Write(std::string_view text);
  // The journal's console: `text` goes into the line being gathered, each line end sends one.
  void Journal_Write(std::string_view text);
  void Journal_End_Line();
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

  bool journal_ = false;
  std::string journal_line_;    // the console's line since its last line end
  int64_t journal_bytes_ = -1;  // the bytes of the download that the line shows; -1: none
  int priority_ = 0;            // 0: from the line's words
  int last_priority_ = 6;       // of the line sent last
};

// The text of message `id` (1 to 16); "" for any other id.
std::string_view Message_Text(int id);

// Prints message `id` and a line end; returns `code` unchanged.
int Print_Message(Dual_Output& out, int id, int code);

// Prints message `id` with a line "Reason: " and `reason` right after the message's own line,
// before the empty line that ends messages 5, 7 and 8; as Print_Message without a reason when
// `reason` is empty. Returns `code` unchanged.
int Print_Message(Dual_Output& out, int id, int code, std::string_view reason);

// As above, with the "Reason: " line on the console alone: the journal gives the reasons that
// the log, the design's transcript, leaves out without -vr.
int Print_Message_Console_Reason(Dual_Output& out, int id, int code, std::string_view reason);

// Prints "Error: unknow symbol in parameter " and `key` and a line end; returns 10.
int Print_Unknown_Symbol(Dual_Output& out, std::string_view key);
