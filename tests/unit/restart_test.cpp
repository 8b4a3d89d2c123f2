#include "update/restart.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

Sha256_Digest Digest(unsigned char first) {
  Sha256_Digest digest{};
  digest.bytes[0] = first;
  return digest;
}

TEST(Copy_Matches, TakesACopyOnlyWhenEveryCheckOfTheEntryPassesAndOneIsMade) {
  Copy_Digest held;
  held.crc = 0x1234;
  held.size = 10;
  held.sha256 = Digest(1);
  const struct {
    uint32_t crc;
    int64_t size;
    std::optional<Sha256_Digest> sha256;
    bool taken;
  } cases[] = {
      {0x1234, -1, std::nullopt, true},
      {0x1235, -1, std::nullopt, false},
      // An entry that checks nothing could be any version: it is fetched again.
      {0, -1, std::nullopt, false},
      {0, 10, std::nullopt, false},
      {0x1234, 10, Digest(1), true},
      {0x1234, 11, Digest(1), false},
      {0x1234, 10, Digest(2), false},
      // A signed set's record alone is enough, -nc or not.
      {0, 10, Digest(1), true},
  };
  for (const auto& c : cases) {
    Download_Expect expect;
    expect.crc = c.crc;
    expect.size = c.size;
    expect.sha256 = c.sha256;
    EXPECT_EQ(Copy_Matches(held, expect), c.taken) << std::hex << c.crc << " " << c.size;
  }
  // A copy measured without its SHA-256 never stands for a signed record.
  held.sha256.reset();
  Download_Expect signed_expect;
  signed_expect.crc = 0x1234;
  signed_expect.sha256 = Digest(1);
  EXPECT_FALSE(Copy_Matches(held, signed_expect));
}

}  // namespace
