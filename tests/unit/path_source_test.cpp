#include "transfer/path_source.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "platform/local_file_error.h"
#include "loopback_server.h"
#include "test_dir.h"
#include "transfer_fixtures.h"

namespace {
// Runs a test in another time zone, and puts the old one back.
class Scoped_Zone {
 public:
  explicit Scoped_Zone(const char* zone) : env_("TZ", zone) { tzset(); }

 private:
  struct Reset {
    ~Reset() { tzset(); }
  } reset_;  // destroyed after env_ has put TZ back
  Scoped_Env env_;
};
}  // namespace

TEST(Path_Source, OpensAFileByItsFullNameWithTheProgramsBackslashes) {
  Test_Dir dir;
  std::string content = Put_File(dir.Path(), "/sub/x.bin", Pattern(2500));
  Path_Source source;
  std::string name = dir.Path() + "\\sub\\x.bin";
  ASSERT_EQ(source.Open(name), 0);
  EXPECT_EQ(source.Name, name);
  EXPECT_TRUE(source.Is_Open());
  EXPECT_EQ(source.Get_Length(), 2500);
  EXPECT_EQ(Read_All(source.Get_Stream(), 1000), content);
}

TEST(Path_Source, MissingFilesAndDirectoriesDoNotOpen) {
  Test_Dir dir;
  Sub_Dir(dir.Path(), "sub");
  Path_Source source;
  for (const std::string& name : {dir.Path() + "/missing", dir.Path() + "/sub", std::string()}) {
    EXPECT_EQ(source.Open(name), -1) << name;
    EXPECT_FALSE(source.Is_Open());
    EXPECT_EQ(source.Get_Length(), -1);
    EXPECT_EQ(source.Get_Stream(), nullptr);
  }
}

TEST(Path_Source, FileTimeIsTheLastWriteTimeAsLocalTime) {
  // Nine hours east of GMT, so that local time and GMT differ.
  Scoped_Zone zone("JST-9");
  Test_Dir dir;
  Put_File(dir.Path(), "/x", "timed");
  Path_Source source;
  source.Name = dir.Path() + "\\x";
  SYSTEMTIME time;
  time.milliseconds = 123;
  ASSERT_EQ(source.Get_File_Time(time), 0);
  EXPECT_EQ(time.year, 2020);
  EXPECT_EQ(time.month, 9);
  EXPECT_EQ(time.day, 13);
  EXPECT_EQ(time.hour, 21);
  EXPECT_EQ(time.minute, 26);
  EXPECT_EQ(time.second, 40);
  EXPECT_EQ(time.milliseconds, 0);

  source.Name = dir.Path() + "/missing";
  SYSTEMTIME unchanged;
  unchanged.year = 1999;
  EXPECT_EQ(source.Get_File_Time(unchanged), -1);
  EXPECT_EQ(unchanged.year, 1999);
  EXPECT_EQ(unchanged.month, 0);
}

TEST(Path_Source, OpenTwiceClosesTheFirstAndCloseTwiceDoesNothing) {
  Test_Dir dir;
  Put_File(dir.Path(), "/a", "first");
  std::string second = Put_File(dir.Path(), "/b", "second");
  Path_Source source;
  source.Close();
  ASSERT_EQ(source.Open(dir.Path() + "/a"), 0);
  ASSERT_EQ(source.Open(dir.Path() + "/b"), 0);
  EXPECT_EQ(Read_All(source.Get_Stream()), second);
  source.Close();
  source.Close();
  EXPECT_FALSE(source.Is_Open());
  EXPECT_EQ(source.Get_Length(), -1);
}

TEST(Path_Source, AFailedReadIsALocalFileError) {
  // This file opens, but reading at its start fails with EIO: nothing is mapped at address 0.
  Path_Source source;
  ASSERT_EQ(source.Open("/proc/self/mem"), 0);
  char buffer[16];
  try {
    source.Get_Stream()->Read(buffer, sizeof buffer);
    ADD_FAILURE() << "the read did not fail";
  } catch (const Local_File_Error& error) {
    EXPECT_EQ(error.Path(), "/proc/self/mem");
    EXPECT_NE(error.Error_Code(), 0);
  }
}
