#include "localfs/crc32.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "test_dir.h"

namespace {

// Bit by bit, the textbook way: an independent check on the library's answer.
uint32_t Reference_Crc32(const std::string& data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : data) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::string Pattern(size_t size) {
  std::string data(size, '\0');
  uint32_t state = 12345;
  for (char& c : data) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  return data;
}

}  // namespace

TEST(File_CRC32, GivesTheStandardCheckValues) {
  struct Case {
    const char* content;
    uint32_t crc;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 0x352441C2u},
      {"123456789", 0xCBF43926u},
  };
  Test_Dir dir;
  for (const Case& c : cases) {
    std::string path = dir.Write("file", c.content);
    uint32_t crc = 0xDEADBEEFu;
    EXPECT_EQ(File_CRC32(path, crc), 0u) << '"' << c.content << '"';
    EXPECT_EQ(crc, c.crc) << '"' << c.content << '"';
  }
}

TEST(File_CRC32, BlockBoundariesDoNotMatter) {
  const size_t sizes[] = {1,
                          4095,
                          4096,
                          4097,
                          CRC_READ_SIZE - 1,
                          CRC_READ_SIZE,
                          CRC_READ_SIZE + 1,
                          2 * CRC_READ_SIZE,
                          2 * CRC_READ_SIZE + 1,
                          CRC_SMALL_READ_SIZE - 1,
                          CRC_SMALL_READ_SIZE,
                          CRC_SMALL_READ_SIZE + 1,
                          CRC_PIPELINE_MIN_SIZE - 1,
                          CRC_PIPELINE_MIN_SIZE,
                          // Read in two halves, the second ending mid-block.
                          CRC_PIPELINE_MIN_SIZE + 5 * CRC_READ_SIZE + 7};
  Test_Dir dir;
  for (size_t size : sizes) {
    std::string data = Pattern(size);
    std::string path = dir.Write("file", data);
    uint32_t crc = 0;
    EXPECT_EQ(File_CRC32(path, crc), 0u) << size;
    EXPECT_EQ(crc, Reference_Crc32(data)) << size;
  }
}

TEST(File_CRC32, MissingFileGivesItsErrorAndZero) {
  Test_Dir dir;
  uint32_t crc = 0xDEADBEEFu;
  EXPECT_EQ(File_CRC32(dir.Path() + "/absent", crc), static_cast<uint32_t>(ENOENT));
  EXPECT_EQ(crc, 0u);
}

TEST(File_CRC32, DirectoryCountsAsUnopenable) {
  Test_Dir dir;
  uint32_t crc = 0xDEADBEEFu;
  EXPECT_EQ(File_CRC32(dir.Path(), crc), static_cast<uint32_t>(EISDIR));
  EXPECT_EQ(crc, 0u);
}

TEST(File_CRC32, AcceptsThePathWithBackslashes) {
  Test_Dir dir;
  dir.Write("file", "abc");
  uint32_t crc = 0;
  EXPECT_EQ(File_CRC32(dir.Path() + "\\file", crc), 0u);
  EXPECT_EQ(crc, 0x352441C2u);
}
