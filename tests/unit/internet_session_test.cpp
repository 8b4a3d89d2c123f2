/*
 * Checks how Internet_Session reads NORVANE_TIMEOUT: digits alone, from 1 up, count as seconds,
 * and anything else gives 60.
 */
#include "transfer/internet_session.h"

#include <gtest/gtest.h>

#include "loopback_server.h"

// Large numbers must be clamped, not wrapped: 4294967296 is 2 to the power of 32 and would become
// 0 in 32 bits.
TEST(Internet_Session, TakesEveryTimeoutFromOneUpAndClampsItToWhatLibcurlTakes) {
  const struct {
    const char* text;
    long seconds;
  } cases[] = {
      {nullptr, 60},      {"", 60},           {"0", 60},
      {"-5", 60},         {"12s", 60},        {" 5", 60},
      {"1", 1},           {"007", 7},         {"2147483", 2147483},
      {"2147484", 2147483}, {"4294967296", 2147483}, {"99999999999999999999999999", 2147483},
  };
  for (const auto& c : cases) {
    Scoped_Env timeout("NORVANE_TIMEOUT", c.text);
    EXPECT_EQ(Internet_Session("A", 1, "", "", "").Timeout_Seconds(), c.seconds)
        << (c.text != nullptr ? c.text : "(unset)");
  }
}
