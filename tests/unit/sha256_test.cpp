/*
 * Checks the SHA-256 functions first against fixed digests and then against each other. Sha256_Of
 * serves as the reference: hashing in pieces and hashing a file must both give its result for the
 * same bytes. The hex tests turn a digest into text and back, and the file tests write patterned
 * data into a Test_Dir and read it again, alone and together with a CRC-32.
 */
#include "localfs/sha256.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "localfs/crc32.h"
#include "test_dir.h"
#include "transfer_fixtures.h"

TEST(Sha256, GivesTheStandardTestVectors) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sha256_Hex(Sha256_Of(c.input)), c.digest) << c.input.size() << " bytes";
  }
}

TEST(Sha256, BlocksOfAnySizeGiveTheDigestOfTheWhole) {
  const std::string data = Pattern(70000);
  const Sha256_Digest whole = Sha256_Of(data);
  // The sizes lie around SHA-256's 64-byte block, so input is carried over between Update calls at
  // shifting offsets. The last piece is usually short: 17 blocks of 4097 make 69649 bytes, and
  // std::min cuts the next one to 351.
  for (size_t block : {1u, 63u, 64u, 65u, 1024u, 4097u}) {
    Sha256 hash;
    for (size_t at = 0; at < data.size(); at += block) {
      hash.Update(data.data() + at, std::min(block, data.size() - at));
    }
    EXPECT_EQ(hash.Final(), whole) << "blocks of " << block;
  }
  // Final starts over: the same hash object serves the next download.
  Sha256 hash;
  hash.Update("first");
  hash.Final();
  hash.Update(data);
  EXPECT_EQ(hash.Final(), whole);
}

TEST(Sha256, HexTextRoundTripsAndRefusesOtherTexts) {
  const Sha256_Digest digest = Sha256_Of("abc");
  Sha256_Digest read;
  ASSERT_TRUE(Parse_Sha256_Hex(Sha256_Hex(digest), read));
  EXPECT_EQ(read, digest);
  ASSERT_TRUE(
      Parse_Sha256_Hex("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", read));
  EXPECT_EQ(read, digest);

  const std::string good = Sha256_Hex(digest);
  // The bad texts have 0, 63 and 65 characters, then 64 with a wrong character in the first or the
  // last place.
  for (const std::string& bad : {std::string(), good.substr(1), good + "0", "g" + good.substr(1),
                                 good.substr(0, 63) + " "}) {
    Sha256_Digest untouched = digest;
    EXPECT_FALSE(Parse_Sha256_Hex(bad, untouched)) << bad;
    // A refused text must leave the output as it was, even when the wrong character comes last.
    EXPECT_EQ(untouched, digest);
  }
}

TEST(File_SHA256, HashesTheWholeFileAcrossReadSizes) {
  Test_Dir dir;
  for (size_t size : {size_t{0}, CRC_SMALL_READ_SIZE, CRC_SMALL_READ_SIZE + 1,
                      CRC_READ_SIZE + CRC_SMALL_READ_SIZE + 5}) {
    const std::string data = Pattern(size);
    const std::string path = dir.Write("file", data);
    Sha256_Digest digest;
    // Starts at a value other than 0, so that the empty file passes only if its length is really
    // stored.
    uint64_t length = 7;
    ASSERT_EQ(File_SHA256(path, digest, length), 0) << size;
    EXPECT_EQ(digest, Sha256_Of(data)) << size;
    EXPECT_EQ(length, size);

    uint32_t crc = 0;
    Sha256_Digest both;
    ASSERT_EQ(File_CRC32_SHA256(path, crc, both, length), 0);
    uint32_t expected_crc = 0;
    File_CRC32(path, expected_crc);
    EXPECT_EQ(crc, expected_crc) << size;
    EXPECT_EQ(both, digest) << size;
  }
}

TEST(File_SHA256, SaysWhyAFileCannotBeRead) {
  Test_Dir dir;
  const Sha256_Digest before = Sha256_Of("untouched");
  Sha256_Digest digest = before;
  uint64_t size = 5;
  EXPECT_EQ(File_SHA256(dir.Path() + "/missing", digest, size), ENOENT);
  EXPECT_EQ(File_SHA256(dir.Path(), digest, size), EISDIR);
  // Neither error may change the digest or the size.
  EXPECT_EQ(digest, before);
  EXPECT_EQ(size, 5u);
}
