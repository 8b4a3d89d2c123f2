/*
 * Opens real files through Path_Source and checks what it then reports: stream, length, version,
 * form of the opening and the reason for a refusal. A source is built for a location that ends in
 * a separator, and Open takes the full name of a file in it, returning 0 or -1. Get_File_Time
 * works from the Name member instead, which the tests set by hand without opening anything. Links,
 * a FIFO and a device test which files the location may serve, and Open_From covers continuing a
 * partly read file.
 */
#include "transfer/path_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <utility>

#include "platform/local_file_error.h"
#include "loopback_server.h"
#include "test_dir.h"
#include "transfer_fixtures.h"

namespace {
// Runs a test in another time zone, and puts the old one back.
class Scoped_Zone {
 public:
  // Changing TZ alone need not reach the C library's conversions; tzset makes it read the variable
  // again.
  explicit Scoped_Zone(const char* zone) : env_("TZ", zone) { tzset(); }

 private:
  // Must stay declared before env_. Members are destroyed in reverse order, and the other way
  // round tzset would run while TZ still names the test zone.
  struct Reset {
    ~Reset() { tzset(); }
  } reset_;  // destroyed after env_ has put TZ back
  Scoped_Env env_;
};
}  // namespace

TEST(Path_Source, OpensAFileByItsFullNameWithTheProgramsBackslashes) {
  Test_Dir dir;
  std::string content = Put_File(dir.Path(), "/sub/x.bin", Pattern(2500));
  Path_Source source(dir.Path() + "\\");
  // Mixes forward slashes from the directory with backslashes after it. Open accepts both, and
  // Name keeps the spelling it was given.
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
  Path_Source source(dir.Path() + "\\");
  // The empty name and the location itself are refused like a missing file. After a refusal the
  // length is -1 and the stream null, with nothing left from an earlier state.
  for (const std::string& name : {dir.Path() + "/missing", dir.Path() + "/sub", std::string(),
                                  dir.Path()}) {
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
  Path_Source source(dir.Path() + "\\");
  source.Name = dir.Path() + "\\x";
  SYSTEMTIME time;
  // Not zero beforehand, so the check for 0 below proves that the field is written.
  time.milliseconds = 123;
  ASSERT_EQ(source.Get_File_Time(time), 0);
  EXPECT_EQ(time.year, 2020);
  EXPECT_EQ(time.month, 9);
  EXPECT_EQ(time.day, 13);
  // 21:26:40 in a zone nine hours ahead is 12:26:40 GMT, which makes the file time 1600000000
  // seconds since 1970.
  EXPECT_EQ(time.hour, 21);
  EXPECT_EQ(time.minute, 26);
  EXPECT_EQ(time.second, 40);
  EXPECT_EQ(time.milliseconds, 0);

  source.Name = dir.Path() + "/missing";
  SYSTEMTIME unchanged;
  unchanged.year = 1999;
  // On failure the caller's structure is left alone: the year set here survives, and the month
  // keeps its initial 0.
  EXPECT_EQ(source.Get_File_Time(unchanged), -1);
  EXPECT_EQ(unchanged.year, 1999);
  EXPECT_EQ(unchanged.month, 0);
}

TEST(Path_Source, OpenTwiceClosesTheFirstAndCloseTwiceDoesNothing) {
  Test_Dir dir;
  Put_File(dir.Path(), "/a", "first");
  std::string second = Put_File(dir.Path(), "/b", "second");
  Path_Source source(dir.Path() + "\\");
  // Closing a source that was never opened must do nothing too.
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
  Path_Source source("/proc/self/");
  ASSERT_EQ(source.Open("/proc/self/mem"), 0);
  char buffer[16];
  try {
    // The failure arrives as an exception, not as a short read that could be taken for the end of
    // the file.
    source.Get_Stream()->Read(buffer, sizeof buffer);
    ADD_FAILURE() << "the read did not fail";
  } catch (const Local_File_Error& error) {
    EXPECT_EQ(error.Path(), "/proc/self/mem");
    EXPECT_NE(error.Error_Code(), 0);
  }
}

TEST(Path_Source, OnlyRegularFilesInsideTheLocationOpen) {
  Test_Dir outside;
  std::string secret = outside.Write("secret", "root only");
  Test_Dir dir;
  std::string root = Sub_Dir(dir.Path(), "location");
  Put_File(root, "/real/a.txt", "inside");
  dir.Write("beside", "next to the location");
  const std::string links[][2] = {
      {secret, "out"},                  // a link to a file elsewhere on the machine
      {"../beside", "out_relative"},  // one just outside, by a relative link
      {"/dev/zero", "device"},          // a device could deliver bytes for ever
      {"real/a.txt", "in"},             // a link that stays inside is followed
      {root + "/real/a.txt", "in_absolute"},
  };
  for (const auto& link : links) {
    ASSERT_EQ(symlink(link[0].c_str(), (root + "/" + link[1]).c_str()), 0) << link[1];
  }
  // Inside the location, so it is the file type and not the place that must get it refused.
  ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0644), 0);
  // The location itself may be reached through a link.
  std::string via = dir.Path() + "/via";
  ASSERT_EQ(symlink(root.c_str(), via.c_str()), 0);

  // Through `via`, the target of in_absolute begins with the text of `root` and not with that of
  // the location. Comparing names as text would refuse it; the places have to be compared with
  // their links resolved.
  for (const std::string& location : {root, via}) {
    Path_Source source(location + "\\");
    const std::pair<const char*, const char*> refused[] = {
        {"out", "cannot read the file (it leads outside the location)"},
        {"out_relative", "cannot read the file (it leads outside the location)"},
        {"device", "cannot read the file (it leads outside the location)"},
        {"fifo", "cannot read the file (not a regular file)"},
        {"absent", "cannot read the file (No such file or directory)"},
    };
    for (const auto& [name, reason] : refused) {
      SYSTEMTIME time;
      EXPECT_EQ(source.Open(location + "\\" + name), -1) << location << " " << name;
      EXPECT_EQ(source.Last_Failure().Reason(), reason) << name;
      // Selects out and out_relative. Even the time of a file outside must not be given away,
      // though no Open comes into it.
      if (std::string(name).starts_with("out")) {
        source.Name = location + "\\" + name;
        EXPECT_EQ(source.Get_File_Time(time), -1) << name;
      }
    }
    for (const char* name : {"in", "in_absolute", "real\\a.txt"}) {
      ASSERT_EQ(source.Open(location + "\\" + name), 0) << location << " " << name;
      // The refusals before this left a reason behind; a successful Open clears it.
      EXPECT_EQ(source.Last_Failure().kind, FAILURE_NONE);
      EXPECT_EQ(Read_All(source.Get_Stream()), "inside");
    }
  }
}

TEST(Path_Source, ALocationThroughALinkServesWhereTheLinkLeadsAtEachFile) {
  // A site mirror's "current" switched while a client reads it: each file comes whole from the
  // snapshot named at its opening, never counted as outside the location.
  Test_Dir dir;
  Put_File(Sub_Dir(dir.Path(), "old"), "/a.txt", "old set");
  Put_File(Sub_Dir(dir.Path(), "new"), "/a.txt", "new set");
  const std::string current = dir.Path() + "/current";
  ASSERT_EQ(symlink("old", current.c_str()), 0);
  Path_Source source(current + "\\");

  ASSERT_EQ(source.Open(current + "\\a.txt"), 0);
  EXPECT_EQ(Read_All(source.Get_Stream()), "old set");
  const std::string next = dir.Path() + "/current.next";
  ASSERT_EQ(symlink("new", next.c_str()), 0);
  // Renaming over the old link switches it in one step, so there is no moment without a `current`.
  ASSERT_EQ(rename(next.c_str(), current.c_str()), 0);
  // The same source object must resolve its location again here. Had it kept the directory `old`
  // from the first opening, this file would count as outside.
  ASSERT_EQ(source.Open(current + "\\a.txt"), 0) << source.Last_Failure().Reason();
  EXPECT_EQ(Read_All(source.Get_Stream()), "new set");
}

TEST(Path_Source, AMissingLocationServesNothing) {
  Test_Dir dir;
  Put_File(dir.Path(), "/a.txt", "here");
  // The file named below exists, but no file can lie inside a location that does not.
  Path_Source source(dir.Path() + "\\absent\\");
  EXPECT_EQ(source.Open(dir.Path() + "\\a.txt"), -1);
}

TEST(Path_Source, ContinuesAFileOnlyWhileItsSizeAndTimeAreThoseSeenBefore) {
  Test_Dir dir;
  const std::string content = Put_File(dir.Path(), "/x", Pattern(5000));
  Path_Source source(dir.Path() + "\\");
  ASSERT_EQ(source.Open(dir.Path() + "/x"), 0);
  Continuation from;
  from.offset = 3000;
  from.version = source.Version();
  EXPECT_EQ(from.version.size, 5000);
  EXPECT_EQ(from.version.modified, TEST_FILE_TIME);

  // The length stays that of the whole file, 5000, while the stream delivers the 2000 bytes from
  // offset 3000 on.
  ASSERT_EQ(source.Open_From(dir.Path() + "/x", from), 0);
  EXPECT_EQ(source.Form(), OPEN_CONTINUED);
  EXPECT_EQ(source.Get_Length(), 5000);
  EXPECT_EQ(Read_All(source.Get_Stream()), content.substr(3000));

  // An offset equal to the size leaves nothing to read, which has a form of its own so that it
  // differs from a continuation.
  from.offset = 5000;
  ASSERT_EQ(source.Open_From(dir.Path() + "/x", from), 0);
  EXPECT_EQ(source.Form(), OPEN_COMPLETE);

  // Written again since: the whole file.
  const std::string changed = Put_File(dir.Path(), "/x", Pattern(5001));
  from.offset = 3000;
  // The size is now 5001 and the version says 5000, so the offset is dropped. The result is still
  // 0: a caller must look at Form to learn whether the bytes begin at the offset or at the start.
  ASSERT_EQ(source.Open_From(dir.Path() + "/x", from), 0);
  EXPECT_EQ(source.Form(), OPEN_WHOLE);
  EXPECT_EQ(Read_All(source.Get_Stream()), changed);
}
