#include "run/progress_bar.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr int64_t KIB = 1024;
constexpr int64_t MIB = 1024 * KIB;

size_t Columns(const std::string& text) {
  size_t columns = 0;
  for (unsigned char c : text) columns += (c & 0xC0) == 0x80 ? 0 : 1;
  return columns;
}

TEST(Progress_Status, SaysBytesPercentageRateAndTimeLeftOrTaken) {
  const struct {
    int64_t done, total, elapsed_ms;
    bool final;
    const char* status;
  } cases[] = {
      {0, 300 * KIB, 0, false, "0 B of 300.0 KiB   0%  --/s  --:-- left"},
      {MIB, 4 * MIB, 1000, false, "1.0 MiB of 4.0 MiB  25%  1.0 MiB/s  0:03 left"},
      {4 * MIB, 4 * MIB, 2000, true, "4.0 MiB 100%  2.0 MiB/s  in 0:02"},
      // Ended before its end: the total stays in the final state.
      {512, KIB, 5000, true, "512 B of 1.0 KiB  50%  102 B/s  in 0:05"},
      {MIB, 10240 * MIB, 1000, false, "1.0 MiB of 10.0 GiB   0%  1.0 MiB/s  2:50:39 left"},
      // No total, or one that the bytes ran past: no percentage, no time left.
      {1536, -1, 1000, false, "1.5 KiB  1.5 KiB/s"},
      {2048, 1000, 1000, false, "2.0 KiB  2.0 KiB/s"},
      {0, 0, 0, true, "0 B 100%  --/s  in 0:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Progress_Status(c.done, c.total, c.elapsed_ms, c.final), c.status) << c.status;
  }
}

TEST(Fit_Line, KeepsTheStatusWholeAndCutsThePrefixFromItsBeginning) {
  EXPECT_EQ(Fit_Line("Download new file a ", "1 B", 80), "Download new file a 1 B");
  EXPECT_EQ(Fit_Line("Download file x", "1 B", 80), "Download file x 1 B");
  EXPECT_EQ(Fit_Line("", "1 B", 80), "1 B");

  const std::string cut = Fit_Line("Download new file averyveryverylongname.vdb ",
                                   "1.0 KiB of 2.0 KiB  50%", 40);
  EXPECT_EQ(cut, "...longname.vdb 1.0 KiB of 2.0 KiB  50%");
  EXPECT_EQ(Columns(cut), 39u);

  // Time left and rate make room for the name first.
  const std::string status = "1.0 KiB of 2.0 KiB  50%  1.0 KiB/s  0:01 left";
  EXPECT_EQ(Fit_Line("Download new file averyveryverylongname.vdb ", status, 45),
            "...yverylongname.vdb 1.0 KiB of 2.0 KiB  50%");
  EXPECT_EQ(Fit_Line("Download new file a.vdb ", status, 80), "Download new file a.vdb " + status);

  // Columns are characters, and a cut never splits one.
  const std::string wide = Fit_Line("\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4 ", "x", 7);
  EXPECT_EQ(wide, "...\xC3\xA4 x");
  EXPECT_EQ(Columns(wide), 6u);

  // A terminal narrower than the status shows as much of it as fits.
  EXPECT_EQ(Fit_Line("p ", "0123456789", 6), "01234");
}

}  // namespace
