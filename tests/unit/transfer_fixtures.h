// Helpers shared by the tests of the file sources and the download.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/system_time.h"
#include "transfer/file_source.h"

// The time the helpers give the files they write: Sun, 13 Sep 2020 12:26:40 GMT.
constexpr time_t TEST_FILE_TIME = 1600000000;

// `size` bytes that differ from block to block, so a lost or doubled block shows.
inline std::string Pattern(size_t size) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return text;
}

// Everything `stream` delivers, read `block` bytes at most at a time.
inline std::string Read_All(Source_File* stream, size_t block = 1024) {
  std::string out;
  std::string buffer(block, '\0');
  for (;;) {
    size_t count = stream->Read(buffer.data(), block);
    EXPECT_LE(count, block);
    if (count == 0) return out;
    out.append(buffer, 0, count);
  }
}

// Writes `content` to `root` + `path`, making the directories between, with TEST_FILE_TIME as
// its last-write time. Returns `content`.
inline std::string Put_File(const std::string& root, const std::string& path,
                            const std::string& content) {
  std::string full = root + path;
  for (size_t slash = full.find('/', root.size() + 1); slash != std::string::npos;
       slash = full.find('/', slash + 1)) {
    mkdir(full.substr(0, slash).c_str(), 0755);
  }
  std::ofstream(full, std::ios::binary | std::ios::trunc) << content;
  timespec times[2] = {{TEST_FILE_TIME, 0}, {TEST_FILE_TIME, 0}};
  if (utimensat(AT_FDCWD, full.c_str(), times, 0) != 0) ADD_FAILURE() << "cannot stamp " << full;
  return content;
}

// TEST_FILE_TIME as GMT.
inline void Expect_Test_File_Time(const SYSTEMTIME& time) {
  EXPECT_EQ(time.year, 2020);
  EXPECT_EQ(time.month, 9);
  EXPECT_EQ(time.day, 13);
  EXPECT_EQ(time.day_of_week, 0);
  EXPECT_EQ(time.hour, 12);
  EXPECT_EQ(time.minute, 26);
  EXPECT_EQ(time.second, 40);
  EXPECT_EQ(time.milliseconds, 0);
}

// The whole content of the file at `path`; "" when it cannot be read.
inline std::string Read_File(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A directory below `parent`, made now.
inline std::string Sub_Dir(const std::string& parent, const std::string& name) {
  std::string path = parent + "/" + name;
  mkdir(path.c_str(), 0755);
  return path;
}
