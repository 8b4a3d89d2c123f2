#include "run/dual_output.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

namespace {
// Counts the flushes a stream passes to its buffer.
class Counting_Buffer : public std::stringbuf {
 public:
  int syncs = 0;

 protected:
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
  out.End_Line();
  buffer.syncs = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(350);
  int marks = 0;
  while (std::chrono::steady_clock::now() < end) {
    out.Progress('.');
    ++marks;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // About one flush each 100 ms: at least one, and nowhere near one per mark.
  EXPECT_GE(buffer.syncs, 1);
  EXPECT_LE(buffer.syncs, 8);
  EXPECT_GT(marks, 50);
  EXPECT_EQ(buffer.str(), "\n" + std::string(static_cast<size_t>(marks), '.'));
}

TEST(Dual_Output, MessagesComeFromTheTable) {
  std::ostringstream console;
  Dual_Output out(&console, nullptr);
  EXPECT_EQ(Print_Message(out, 5, 9), 9);
  EXPECT_EQ(Print_Unknown_Symbol(out, "PrintSize"), 10);
  EXPECT_EQ(console.str(),
            "Error: can't read temp path\n\nError: unknow symbol in parameter PrintSize\n");
  EXPECT_EQ(Message_Text(0), "");
  EXPECT_EQ(Message_Text(15), "");
  EXPECT_EQ(Message_Text(14), "Error: can't read report path");
  EXPECT_EQ(Message_Text(13), "Error: can't read lock wait time");
  EXPECT_EQ(Message_Text(12), "Error: empty proxy not allowed");
}
