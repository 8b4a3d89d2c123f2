// Everything the user is told goes to the console and, in the same words, to the log.
#pragma once

#include <cstdint>
#include <ostream>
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
  // flush for each one.
  Dual_Output& Progress(char c);
  // The last character written; '\n' before anything was.
  char Last_Char() const { return last_char_; }

 private:
  void Write(std::string_view text);

  std::ostream* console_;
  std::ostream* log_;
  int64_t last_flush_ms_ = 0;  // the coarse monotonic clock at the last console flush
  char last_char_ = '\n';
};

// The text of message `id` (1 to 13); "" for any other id.
std::string_view Message_Text(int id);

// Prints message `id` and a line end; returns `code` unchanged.
int Print_Message(Dual_Output& out, int id, int code);

// Prints "Error: unknow symbol in parameter " and `key` and a line end; returns 10.
int Print_Unknown_Symbol(Dual_Output& out, std::string_view key);
