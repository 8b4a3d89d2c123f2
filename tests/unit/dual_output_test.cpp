/*
 * Drives Dual_Output with string streams as its console and log, so that what reaches each sink
 * can be compared byte for byte. Pieces of text, progress marks and the message functions all go
 * through one Dual_Output object, whose calls chain. Two behaviours need more than comparing
 * strings: flushes are counted in a stream buffer of the test's own, and the progress bar's output
 * is cut at its carriage returns to look at each drawn state by itself.
 */
#include "run/dual_output.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {
// Counts the flushes a stream passes to its buffer.
class Counting_Buffer : public std::stringbuf {
 public:
  // Public so that a test can set it back to zero after its set-up output and count only what
  // follows.
  int syncs = 0;

 protected:
  // Flushing a std::ostream ends in this virtual call. The base class still keeps the characters,
  // so str() gives the whole output however often it was flushed.
  int sync() override {
    ++syncs;
    return std::stringbuf::sync();
  }
};
}  // namespace

TEST(Dual_Output, WritesTheSameToBothSinksConsoleFirst) {
  std::ostringstream console, log;
  Dual_Output out(&console, &log);
  out.Text("a ").Flag(true).Char(' ').Flag(false).Char(' ').Number(-42).Progress('.').End_Line();
  EXPECT_EQ(console.str(), "a TRUE FALSE -42.\n");
  EXPECT_EQ(log.str(), console.str());
}

TEST(Dual_Output, AnAbsentSinkIsSkipped) {
  std::ostringstream console;
  Dual_Output out(&console, nullptr);
  out.Text("x").Progress('.').End_Line();
  EXPECT_EQ(console.str(), "x.\n");
}

TEST(Dual_Output, ProgressFlushesTheConsoleNowAndThenNotForEveryMark) {
  Counting_Buffer buffer;
  std::ostream console(&buffer);
  Dual_Output out(&console, nullptr);
  // This line end goes out before the counter is cleared, and is the "\n" that leads the text
  // expected at the end.
  out.End_Line();
  buffer.syncs = 0;
  // With a pause of 1 ms after each mark, 350 ms give room for some hundreds of marks but only
  // about three flushes.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(350);
  int marks = 0;
  while (std::chrono::steady_clock::now() < end) {
    out.Progress('.');
    ++marks;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // About one flush each 100 ms: at least one, and nowhere near one per mark.
  EXPECT_GE(buffer.syncs, 1);
  // The bound is loose because sleeps may overrun on a busy machine; it still tells a timed flush
  // from one per mark, as more than 50 marks are required below.
  EXPECT_LE(buffer.syncs, 8);
  EXPECT_GT(marks, 50);
  EXPECT_EQ(buffer.str(), "\n" + std::string(static_cast<size_t>(marks), '.'));
}

TEST(Dual_Output, MessagesComeFromTheTable) {
  std::ostringstream console;
  Dual_Output out(&console, nullptr);
  // The last number comes back as the result, so a caller can print a message and return its code
  // in one statement.
  EXPECT_EQ(Print_Message(out, 5, 9), 9);
  EXPECT_EQ(Print_Unknown_Symbol(out, "PrintSize"), 10);
  EXPECT_EQ(console.str(),
            "Error: can't read temp path\n\nError: unknow symbol in parameter PrintSize\n");
  EXPECT_EQ(Message_Text(0), "");
  EXPECT_EQ(Message_Text(17), "");
  EXPECT_EQ(Message_Text(16), "Error: can't read metrics path");
  EXPECT_EQ(Message_Text(15), "Error: can't read mirror path");
  EXPECT_EQ(Message_Text(14), "Error: can't read report path");
  EXPECT_EQ(Message_Text(13), "Error: can't read lock wait time");
  EXPECT_EQ(Message_Text(12), "Error: empty proxy not allowed");
}

TEST(Dual_Output, ReasonLineFollowsTheMessageLineBeforeItsEmptyLine) {
  std::ostringstream console;
  Dual_Output out(&console, nullptr);
  // Message 7 ends with an empty line, so the reason goes in before that. Message 9 has none, so
  // its reason comes last. An empty reason, as for message 8, adds no line at all.
  EXPECT_EQ(Print_Message(out, 7, 2, "connection refused"), 2);
  EXPECT_EQ(Print_Message(out, 8, 1, ""), 1);
  EXPECT_EQ(Print_Message(out, 9, 4, "its CRC-32 differs"), 4);
  EXPECT_EQ(console.str(),
            "\nError: communication error\nReason: connection refused\n\n"
            "\n^^^^^^  Error: can't find this file in server!\n\n"
            "Error: CRC of downloaded file is not correct.\nReason: its CRC-32 differs\n");
}

// The console's line, split where the bar redrew it; the erasing sequence taken out.
std::vector<std::string> Drawn_States(const std::string& line) {
  std::vector<std::string> states;
  size_t start = 0;
  // Each carriage return ends one state and the text after the last one is added below, so
  // "a\rb\rc" gives a, b and c, and a line without any gives one state.
  for (size_t cr; (cr = line.find('\r', start)) != std::string::npos; start = cr + 1) {
    states.push_back(line.substr(start, cr - start));
  }
  states.push_back(line.substr(start));
  for (std::string& state : states) {
    // The sequence is three bytes long: escape, bracket and K. It tells a terminal to clear the
    // rest of the line and takes up no column, so it must not count towards a state's width.
    const size_t erase = state.find("\033[K");
    if (erase != std::string::npos) state.erase(erase, 3);
  }
  return states;
}

TEST(Dual_Output, ProgressBarTakesTheDotsPlaceOnTheConsoleAndTheLogKeepsThem) {
  std::ostringstream console, log;
  Dual_Output out(&console, &log);
  // The bar is given 40 columns, while the text written next is already 44 characters long, so it
  // cannot be redrawn whole.
  out.Use_Progress_Bar(40);
  out.Text("Download new file averyveryverylongname.vdb ");
  out.Transfer_Progress(0, 3000);
  for (int64_t kilobytes = 1; kilobytes <= 3; ++kilobytes) {
    out.Progress('.');
    out.Transfer_Progress(kilobytes * 1000, 3000);
  }
  out.Text(" OK").End_Line();
  out.Text("Download new file b ").Progress('.');
  out.Transfer_Progress(0, 2000).Transfer_Progress(1000, 2000);
  // The second download is left at 1000 of 2000 bytes, so the message interrupts a bar that is
  // still showing.
  Print_Message(out, 7, 2, "the connection broke");

  EXPECT_EQ(log.str(),
            "Download new file averyveryverylongname.vdb ... OK\n"
            "Download new file b .\nError: communication error\nReason: the connection broke\n\n");
  const std::string text = console.str();
  EXPECT_EQ(text.find("vdb ."), std::string::npos);
  EXPECT_EQ(text.find("b ."), std::string::npos);
  const std::string first = text.substr(0, text.find('\n'));
  const std::vector<std::string> states = Drawn_States(first);
  ASSERT_GE(states.size(), 4u);
  // The line as written, then each state drawn within the terminal, then the final one whole.
  EXPECT_EQ(states.front(), "Download new file averyveryverylongname.vdb ");
  // The first and last states are left out because they hold the full line. Those between must
  // stay one column short of the 40 and begin with dots in place of the text cut off in front.
  for (size_t i = 1; i + 1 < states.size(); ++i) {
    EXPECT_LE(states[i].size(), 39u) << states[i];
    EXPECT_EQ(states[i].substr(0, 3), "...") << states[i];
  }
  // Searching backwards from position 0 makes this a test of how the line starts. 3000 bytes are
  // 2.93 KiB, shown as 2.9.
  EXPECT_EQ(states.back().rfind("Download new file averyveryverylongname.vdb 2.9 KiB 100%  ", 0),
            0u)
      << states.back();
  EXPECT_EQ(states.back().substr(states.back().size() - 3), " OK");
  // A message during a download leaves the bar's last state, then goes on as always.
  const std::string second = text.substr(text.find("Download new file b"));
  EXPECT_NE(second.find("1000 B of 2.0 KiB  50%"), std::string::npos) << second;
  EXPECT_NE(second.find("\033[K\nError: communication error\nReason: the connection broke\n\n"),
            std::string::npos)
      << second;
}
