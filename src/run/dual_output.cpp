/*
 * Sends every piece of text to up to two sinks, a console and a log, while the console takes one
 * of three forms: plain text, a progress bar redrawn in place, or gathered journal lines. Text,
 * Flag, Char and Number all pass through Write, which picks the console's form and copies the text
 * unchanged to the log. End_Line closes the line and flushes both sinks. Download marks go through
 * Progress and byte counts through Draw_Bar or the journal's pending size, so they share the state
 * of the current line with Write. The message functions at the end are built on these calls.
 */
#include "run/dual_output.h"

#include <ctime>
#include <string>

#include "platform/system_time.h"
#include "run/journal.h"
#include "run/progress_bar.h"

namespace {
// The macro drops the id it is given, so a message's number is its position in messages.def. The
// empty first entry makes the first message index 1; reordering the entries renumbers them.
constexpr std::string_view Message_Table[] = {
    "",
#define NORVANE_MESSAGE(id, text) text,
#include "resources/messages.def"
#undef NORVANE_MESSAGE
};
// Spaces both the flushes of the dots and the redraws of the bar.
constexpr int64_t Flush_Interval_Ms = 100;
// Erases the rest of a terminal's line, where a longer earlier state of the bar stood.
constexpr std::string_view Erase_To_End = "\033[K";
}  // namespace

void Dual_Output::Journal_Write(std::string_view text) {
  // Whatever comes after a download's dots ends them: its size stands in their place.
  if (journal_bytes_ >= 0 && !text.empty()) {
    // The pending size is used once: resetting it to -1 keeps the next piece of text from adding
    // it again.
    journal_line_ += Decimal_Bytes(journal_bytes_);
    journal_bytes_ = -1;
    // The words that follow dots directly ("CRC Error") follow the size after a blank.
    if (text.front() != ' ' && text.front() != '\n') journal_line_ += ' ';
  }
  // Text may hold several lines or only part of one: "a\nb" sends "a" with what was gathered
  // before it, and "b" waits for the next call.
  for (size_t line_end; (line_end = text.find('\n')) != std::string_view::npos;) {
    journal_line_ += text.substr(0, line_end);
    Journal_End_Line();
    text.remove_prefix(line_end + 1);
  }
  journal_line_ += text;
}

void Dual_Output::Journal_End_Line() {
  // A download with no words after its dots still has its size pending here, so it is added before
  // the test for an empty line.
  if (journal_bytes_ >= 0) {
    journal_line_ += Decimal_Bytes(journal_bytes_);
    journal_bytes_ = -1;
  }
  if (!journal_line_.empty()) {
    int priority = priority_;
    // A priority of 0 means none was set, so the words decide, with the previous line's priority
    // as a second input. A set priority is remembered as well and so reaches the next line judged
    // by its words.
    if (priority == 0) priority = Journal_Priority(journal_line_, last_priority_);
    last_priority_ = priority;
    const std::string line = Journal_Prefix(priority) + journal_line_ + '\n';
    console_->write(line.data(), static_cast<std::streamsize>(line.size()));
  }
  journal_line_.clear();
  console_->flush();
}

Dual_Output& Dual_Output::Console_Line(std::string_view text, int priority) {
  if (console_ == nullptr) return *this;
  if (!journal_) {
    console_->write(text.data(), static_cast<std::streamsize>(text.size()));
    console_->put('\n').flush();
    return *this;
  }
  // The given priority holds for this line only; the one from Set_Priority comes back afterwards.
  // The text joins whatever is already gathered, so call this at the start of a line.
  const int saved = priority_;
  if (priority != 0) priority_ = priority;
  Journal_Write(text);
  Journal_End_Line();
  priority_ = saved;
  return *this;
}

void Dual_Output::Write(std::string_view text) {
  if (!text.empty()) last_char_ = text.back();
  if (console_ != nullptr && journal_) {
    Journal_Write(text);
  } else if (console_ != nullptr) {
    if (bar_columns_ > 0) {
      // Freezing comes first because it adds the bar's last state to console_line_, behind which
      // the new text belongs.
      if (bar_shown_) Freeze_Bar();
      // A carriage return reaches only the current line, so just the part after the last line feed
      // is kept: "a\nbc" leaves "bc".
      const size_t line_end = text.rfind('\n');
      if (line_end == std::string_view::npos) {
        console_line_ += text;
      } else {
        console_line_.assign(text.substr(line_end + 1));
      }
    }
    console_->write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  if (log_ != nullptr) log_->write(text.data(), static_cast<std::streamsize>(text.size()));
}

Dual_Output& Dual_Output::Text(std::string_view text) {
  Write(text);
  return *this;
}

Dual_Output& Dual_Output::End_Line() {
  last_char_ = '\n';
  if (console_ != nullptr && journal_) {
    Journal_End_Line();
  } else if (console_ != nullptr) {
    // The bar must be frozen before the line is cleared, since Freeze_Bar writes console_line_
    // again.
    if (bar_shown_) Freeze_Bar();
    console_line_.clear();
    console_->put('\n').flush();
  }
  if (log_ != nullptr) log_->put('\n').flush();
  last_flush_ms_ = Coarse_Monotonic_Ms();
  return *this;
}

Dual_Output& Dual_Output::Flag(bool value) { return Text(value ? "TRUE" : "FALSE"); }

Dual_Output& Dual_Output::Char(char c) { return Text(std::string_view(&c, 1)); }

Dual_Output& Dual_Output::Number(int32_t value) { return Text(std::to_string(value)); }

Dual_Output& Dual_Output::Progress(char c) {
  // A dot per kilobyte of a download: straight into the buffers, past the streams' checks.
  last_char_ = c;
  // The log gets its mark before the return below, so it has the dots in each console form.
  if (log_ != nullptr) log_->rdbuf()->sputc(c);
  if (console_ == nullptr || bar_columns_ > 0 || journal_) return *this;
  console_->rdbuf()->sputc(c);
  // The coarse clock is read in a few nanoseconds; its few milliseconds of grain do not matter
  // for a flush every 100 ms.
  const int64_t now_ms = Coarse_Monotonic_Ms();
  if (now_ms - last_flush_ms_ >= Flush_Interval_Ms) {
    console_->flush();
    last_flush_ms_ = now_ms;
  }
  return *this;
}

void Dual_Output::Draw_Bar(int64_t done, int64_t total) {
  if (console_ == nullptr) return;
  const int64_t now_ms = Monotonic_Ms();
  // Fewer bytes than before: another download began without a word in between.
  if (bar_shown_ && done < bar_done_) Freeze_Bar();
  const bool starts = !bar_shown_;
  // The total is taken from the first call of a download; later calls do not change it.
  if (starts) {
    bar_shown_ = true;
    bar_start_ms_ = now_ms;
    bar_total_ = total;
  }
  bar_done_ = done;
  // More bytes than expected: the length was never known (a server that announced none).
  if (bar_total_ >= 0 && done > bar_total_) bar_total_ = -1;
  // The first and the finishing state are always drawn, others at most every 100 ms. With a total
  // of 1000, 400 bytes reported 50 ms after a drawing are skipped, but 1000 are shown at once.
  // bar_done_ is already stored, so a skipped state still counts when the bar is frozen.
  if (!starts && done != bar_total_ && now_ms - bar_drawn_ms_ < Flush_Interval_Ms) return;
  bar_drawn_ms_ = now_ms;
  const std::string status = Progress_Status(done, bar_total_, now_ms - bar_start_ms_, false);
  const std::string line = "\r" + Fit_Line(console_line_, status, bar_columns_);
  console_->write(line.data(), static_cast<std::streamsize>(line.size()));
  console_->write(Erase_To_End.data(), static_cast<std::streamsize>(Erase_To_End.size()));
  console_->flush();
}

void Dual_Output::Freeze_Bar() {
  // This draws from bar_done_, not from what was last painted, so the line ends with the latest
  // count. It does not flush; the caller's next output follows.
  bar_shown_ = false;
  const int64_t elapsed_ms = Monotonic_Ms() - bar_start_ms_;
  const std::string status = Progress_Status(bar_done_, bar_total_, elapsed_ms, true);
  // The whole line this time, however wide: nothing redraws it again.
  const std::string line = "\r" + console_line_ + status;
  console_->write(line.data(), static_cast<std::streamsize>(line.size()));
  console_->write(Erase_To_End.data(), static_cast<std::streamsize>(Erase_To_End.size()));
  console_line_ += status;
}

std::string_view Message_Text(int id) {
  constexpr int count = static_cast<int>(std::size(Message_Table));
  // Index 0 is refused along with ids outside the table, so Print_Message gives only a line end
  // for them.
  return id > 0 && id < count ? Message_Table[id] : std::string_view();
}

int Print_Message(Dual_Output& out, int id, int code) {
  out.Text(Message_Text(id)).End_Line();
  return code;
}

int Print_Message(Dual_Output& out, int id, int code, std::string_view reason) {
  if (reason.empty()) return Print_Message(out, id, code);
  std::string_view text = Message_Text(id);
  // A text ending in a line feed asks for an empty line after it. For "X\n" the feed is removed,
  // "X" and the reason are printed, and the last End_Line restores the empty line.
  const bool blank_after = !text.empty() && text.back() == '\n';
  if (blank_after) text.remove_suffix(1);
  out.Text(text).End_Line();
  out.Text("Reason: ").Text(reason).End_Line();
  if (blank_after) out.End_Line();
  return code;
}

int Print_Message_Console_Reason(Dual_Output& out, int id, int code, std::string_view reason) {
  if (reason.empty()) return Print_Message(out, id, code);
  std::string_view text = Message_Text(id);
  const bool blank_after = !text.empty() && text.back() == '\n';
  if (blank_after) text.remove_suffix(1);
  out.Text(text).End_Line();
  // The log skips this line, so it receives the same characters as from Print_Message without a
  // reason.
  out.Console_Line(std::string("Reason: ").append(reason));
  if (blank_after) out.End_Line();
  return code;
}

int Print_Unknown_Symbol(Dual_Output& out, std::string_view key) {
  out.Text("Error: unknow symbol in parameter ").Text(key).End_Line();
  return 10;
}
