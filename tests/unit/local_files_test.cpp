#include "localfs/local_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "file_size_limit.h"
#include "localfs/base_dir.h"
#include "localfs/temp_dir.h"
#include "platform/file_descriptor.h"
#include "platform/local_file_error.h"
#include "test_dir.h"

namespace {

// 1 MiB and a bit: more than one block of any copy loop.
const std::string BIG_CONTENT = std::string(1024 * 1024, 'x') + "end";

// A path as the program joins it: the directory, a backslash, the name.
std::string Program_Path(const Test_Dir& dir, const std::string& name) {
  // This form goes to the code under test. The tests' own system calls reach the same file with a
  // slash, because to Linux a backslash is just a character of a name.
  return dir.Path() + "\\" + name;
}

// A file that cannot be opened gives "", the same as an empty one, so use Exists where the
// difference matters.
std::string Read_All(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Exists(const std::string& path) {
  struct stat info {};
  // lstat does not follow links, so a dangling link counts as existing. Any failure of the call
  // counts as absent.
  return lstat(path.c_str(), &info) == 0;
}

struct Times {
  timespec access{};
  timespec write{};
};

Times Times_Of(const std::string& path) {
  struct stat info {};
  // stat follows links. If it fails, the test is marked as failed and the zeroed times are
  // returned.
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return {info.st_atim, info.st_mtim};
}

void Set_Times(const std::string& path, time_t access, time_t write) {
  const timespec times[2] = {{access, 0}, {write, 0}};
  // Flag 0 follows a link to its target.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Before any read of the contents, which may move the last-access time.
void Expect_Times(const std::string& path, time_t access, time_t write) {
  Times times = Times_Of(path);
  EXPECT_EQ(times.access.tv_sec, access) << path;
  // The nanoseconds must be zero: stamps are whole seconds, and the milliseconds of a SYSTEMTIME
  // are dropped.
  EXPECT_EQ(times.access.tv_nsec, 0) << path;
  EXPECT_EQ(times.write.tv_sec, write) << path;
  EXPECT_EQ(times.write.tv_nsec, 0) << path;
}

mode_t Mode_Of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  // The mask keeps setuid, setgid and the sticky bit beside the permissions, so a test can see
  // them appear or vanish.
  return info.st_mode & 07777;
}

// Sets TZ for one test and puts the old value back.
class Zone_Guard {
 public:
  explicit Zone_Guard(const char* zone) {
    const char* old = getenv("TZ");
    // The text is copied before setenv, which may invalidate the pointer that getenv returned.
    if (old != nullptr) old_ = old;
    setenv("TZ", zone, 1);
    // Makes the C library take up the new TZ now; some of its conversions do not read the variable
    // again by themselves.
    tzset();
  }
  ~Zone_Guard() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  Zone_Guard(const Zone_Guard&) = delete;
  Zone_Guard& operator=(const Zone_Guard&) = delete;

 private:
  // Empty when TZ was not set at all. That is not the same as TZ set to "", which means UTC, so
  // the destructor has to tell the two apart.
  std::optional<std::string> old_;
};

// A writable directory on another file system than `dir`, or "" when there is none.
std::string Other_File_System_Than(const std::string& dir) {
  struct stat here {};
  if (stat(dir.c_str(), &here) != 0) return "";
  for (const char* candidate : {"/dev/shm", "/var/tmp", "/run", "/tmp"}) {
    struct stat there {};
    // Different device numbers mean different file systems, between which rename cannot move a
    // file. The first candidate that is also a writable directory wins.
    if (stat(candidate, &there) == 0 && S_ISDIR(there.st_mode) && there.st_dev != here.st_dev &&
        access(candidate, W_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

SYSTEMTIME Calendar(uint16_t year, uint16_t month, uint16_t day, uint16_t hour, uint16_t minute,
                    uint16_t second, uint16_t milliseconds = 0) {
  SYSTEMTIME time;
  time.year = year;
  time.month = month;
  time.day = day;
  time.hour = hour;
  time.minute = minute;
  time.second = second;
  time.milliseconds = milliseconds;
  return time;
}

constexpr time_t STAMP = 1577934245;  // 2020-01-02 03:04:05 UTC
// Tests give access and write time different values, so that swapping the two, or setting just
// one, is noticed.
constexpr time_t EARLIER = 1500000000;
constexpr time_t LATER = 1600000000;

}  // namespace

TEST(Compare_Local_File, TellsMissingSameAndDiffers) {
  Test_Dir dir;
  dir.Write("abc", "abc");
  dir.Write("empty", "");
  struct Case {
    std::string path;
    uint32_t expected;
    int result;
  };
  // 0x352441C2 is the CRC-32 of "abc", and the value ending in C3 is one bit off. An expected CRC
  // of 0 is compared like any other: it differs for "abc" and matches the empty file, whose CRC-32
  // is 0. A missing file is reported as missing whatever CRC is expected.
  const Case cases[] = {
      {Program_Path(dir, "absent"), 0, LOCAL_MISSING},
      {Program_Path(dir, "absent"), 0x352441C2u, LOCAL_MISSING},
      {Program_Path(dir, "abc"), 0x352441C2u, LOCAL_SAME},
      {Program_Path(dir, "abc"), 0x352441C3u, LOCAL_DIFFERS},
      {Program_Path(dir, "abc"), 0, LOCAL_DIFFERS},
      {Program_Path(dir, "empty"), 0, LOCAL_SAME},
      {Program_Path(dir, "empty"), 1, LOCAL_DIFFERS},
      // A directory exists but cannot be read as a file: its CRC-32 is 0.
      {dir.Path(), 0, LOCAL_SAME},
      {dir.Path(), 0x1234u, LOCAL_DIFFERS},
      // A regular file in the middle of the path: nothing can exist below it.
      {Program_Path(dir, "abc\\below"), 0, LOCAL_MISSING},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Compare_Local_File(c.path, c.expected), c.result)
        << c.path << " expected " << std::hex << c.expected;
  }
}

namespace {

// A copy fetched into a run's temporary directory, as a run writes one.
void Fetch(Temp_Dir& temp, const std::string& name, const std::string& content,
           mode_t mode = 0644, time_t access = LATER, time_t write_time = STAMP) {
  File_Descriptor file = temp.Create(name);
  ASSERT_GE(file.Get(), 0);
  ASSERT_EQ(write(file.Get(), content.data(), content.size()),
            static_cast<ssize_t>(content.size()));
  // Sets the mode outright, so the umask of the test run has no say in it.
  ASSERT_EQ(fchmod(file.Get(), mode), 0);
  const timespec times[2] = {{access, 0}, {write_time, 0}};
  // Must come after the write, which would move the last-write time again.
  ASSERT_EQ(futimens(file.Get(), times), 0);
  // Comes last, when content, mode and times are final, and while the descriptor is still open. A
  // file in the directory that did not come this way is refused by Set_Time and Install, as the
  // "planted" cases show.
  temp.Note_Written(name, file.Get());
}

Install_Target Target_In(const Base_Dir& base, const std::string& name) {
  return {&base.Dir(), name, base.Path() + name, name + ".norvane-part"};
}

}  // namespace

TEST(Compare_Local_File, WhatIsNoRegularFileIsNeverRead) {
  Test_Dir dir;
  ASSERT_EQ(mkfifo((dir.Path() + "/fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink("/dev/zero", (dir.Path() + "/zero").c_str()), 0);
  ASSERT_EQ(symlink("absent", (dir.Path() + "/dangling").c_str()), 0);
  // A FIFO nobody writes to would hold the open, /dev/zero the reading, for ever.
  EXPECT_EQ(Compare_Local_File(Program_Path(dir, "fifo"), 0x1234u), LOCAL_DIFFERS);
  EXPECT_EQ(Compare_Local_File(Program_Path(dir, "zero"), 0x1234u), LOCAL_DIFFERS);
  // Whatever is no regular file counts as having CRC 0, so it matches 0 and differs from 0x1234.
  // Links are followed, which is why the dangling one below is missing.
  EXPECT_EQ(Compare_Local_File(Program_Path(dir, "zero"), 0), LOCAL_SAME);
  EXPECT_EQ(Compare_Local_File(Program_Path(dir, "dangling"), 0), LOCAL_MISSING);
}

TEST(Set_File_Time, StampsWholeSecondsOfLocalWallClockTime) {
  struct Case {
    const char* zone;
    SYSTEMTIME time;
    time_t seconds;
  };
  // The POSIX rule spells the German zone without needing the zone database.
  const char* GERMANY = "CET-1CEST,M3.5.0,M10.5.0/3";
  // The same clock time, 10:20:30, is 3600 seconds earlier in the German winter than in UTC. In
  // summer 12:00 is 10:00 UTC. The 500 milliseconds must not appear in the file's time.
  const Case cases[] = {
      {"UTC", Calendar(2004, 3, 3, 10, 20, 30, 500), 1078309230},
      {GERMANY, Calendar(2004, 3, 3, 10, 20, 30, 500), 1078305630},  // winter, UTC+1
      {GERMANY, Calendar(2004, 7, 15, 12, 0, 0), 1089885600},        // summer, UTC+2
  };
  Test_Dir dir;
  Temp_Dir temp(dir.Path() + "\\temp\\");
  const std::string path = dir.Path() + "/temp/file";
  for (const Case& c : cases) {
    // Has to live until the end of the round, since both Set_Time and the conversion back below
    // depend on the zone.
    Zone_Guard zone(c.zone);
    // Both times start out as EARLIER, so the check that follows proves that access and write time
    // are both set.
    Fetch(temp, "file", "data", 0644, EARLIER, EARLIER);
    temp.Set_Time("file", c.time);
    Expect_Times(path, c.seconds, c.seconds);
    SYSTEMTIME back = Unix_To_Local_System_Time(Times_Of(path).write.tv_sec);
    EXPECT_EQ(back.year, c.time.year) << c.zone;
    EXPECT_EQ(back.month, c.time.month) << c.zone;
    EXPECT_EQ(back.day, c.time.day) << c.zone;
    EXPECT_EQ(back.hour, c.time.hour) << c.zone;
    EXPECT_EQ(back.minute, c.time.minute) << c.zone;
    EXPECT_EQ(back.second, c.time.second) << c.zone;
  }
}

TEST(Set_File_Time, YearBefore1900ChangesNothing) {
  Test_Dir dir;
  Temp_Dir temp(dir.Path() + "\\temp\\");
  Fetch(temp, "file", "data", 0644, EARLIER, LATER);
  // A date this early is passed over without an error, and both times stay.
  temp.Set_Time("file", Calendar(1899, 12, 31, 23, 59, 59));
  Expect_Times(dir.Path() + "/temp/file", EARLIER, LATER);
}

TEST(Set_File_Time, NeverThroughAFileTheRunDidNotWrite) {
  Test_Dir dir;
  Temp_Dir temp(dir.Path() + "\\temp\\");
  std::string victim = dir.Write("victim", "someone else's");
  // Known times on the victim reveal a stamp that went through the link in its place.
  Set_Times(victim, EARLIER, LATER);
  Fetch(temp, "gone", "data");
  Fetch(temp, "linked", "data");
  ASSERT_EQ(unlink((dir.Path() + "/temp/gone").c_str()), 0);
  ASSERT_EQ(unlink((dir.Path() + "/temp/linked").c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), (dir.Path() + "/temp/linked").c_str()), 0);
  dir.Write("temp/planted", "never created by the run");
  // The three ways a name can fail: the file is gone, it was replaced by a link, or it was put
  // there by someone else. Each must throw with the path in the program's own form.
  for (const char* name : {"gone", "linked", "planted"}) {
    try {
      temp.Set_Time(name, Calendar(2004, 3, 3, 10, 20, 30));
      ADD_FAILURE() << name << ": no error";
    } catch (const Local_File_Error& error) {
      EXPECT_EQ(error.Path(), dir.Path() + "\\temp\\" + name);
      // The codes may differ between the three cases, so it is enough that there is one.
      EXPECT_NE(error.Error_Code(), 0) << error.what();
    }
  }
  Expect_Times(victim, EARLIER, LATER);
}

TEST(Install_File, ReplacesOrCreatesTheTargetWithTheCopysContentAndTimes) {
  Test_Dir dir;
  Temp_Dir temp(dir.Path() + "\\temp\\");
  Base_Dir base(dir.Path() + "\\base\\");
  std::string victim = dir.Write("setuid-program", "not to be touched");
  // If the mode were taken through the link, linked.exe would end up with 0755 in place of the
  // copy's 0604.
  chmod(victim.c_str(), 04755);
  struct Case {
    const char* name;
    const char* before;  // "file", "link" (to the setuid program) or nothing
    mode_t old_mode;
    mode_t mode_after;
  };
  // The copies have mode 0604, which no usual default yields, so finding it on the target proves
  // that it came from the copy. An old regular file passes on its own mode instead, cut to the
  // permission bits: 06755 becomes 0755.
  const Case cases[] = {
      {"new.dll", nullptr, 0, 0604},
      {"engine.dll", "file", 0640, 0640},
      // Only the permission bits of an old file are kept, never setuid or setgid.
      {"tool.exe", "file", 06755, 0755},
      // A link gives nothing of its target's mode, and is itself replaced.
      {"linked.exe", "link", 0, 0604},
  };
  for (const Case& c : cases) {
    const std::string target = dir.Path() + "/base/" + c.name;
    // The string_view makes this compare the text; two plain char pointers would be compared by
    // address.
    if (c.before != nullptr && c.before == std::string_view("file")) {
      dir.Write(std::string("base/") + c.name, "old content");
      chmod(target.c_str(), c.old_mode);
    } else if (c.before != nullptr) {
      ASSERT_EQ(symlink(victim.c_str(), target.c_str()), 0);
    }
    Fetch(temp, c.name, "new", 0604);

    EXPECT_TRUE(temp.Install(c.name, Target_In(base, c.name))) << c.name;

    struct stat info {};
    // lstat, because stat would follow a link left in place and report a regular file.
    ASSERT_EQ(lstat(target.c_str(), &info), 0) << c.name;
    EXPECT_TRUE(S_ISREG(info.st_mode)) << c.name;
    EXPECT_EQ(info.st_mode & 07777, c.mode_after) << c.name;
    Expect_Times(target, LATER, STAMP);
    EXPECT_EQ(Read_All(target), "new") << c.name;
    EXPECT_FALSE(Exists(dir.Path() + "/temp/" + c.name)) << c.name;
    EXPECT_FALSE(Exists(target + ".norvane-part")) << c.name;
  }
  EXPECT_EQ(Read_All(victim), "not to be touched");
  EXPECT_EQ(Mode_Of(victim), 04755u);
}

TEST(Install_File, SecondInstallOfTheSameNameKeepsTheFirst) {
  Test_Dir dir;
  Temp_Dir temp(dir.Path() + "\\temp\\");
  Base_Dir base(dir.Path() + "\\base\\");
  Fetch(temp, "engine.dll", "new");

  EXPECT_TRUE(temp.Install("engine.dll", Target_In(base, "engine.dll")));
  // The copy has already been moved away, yet this is no error: the second call returns false. A
  // copy that vanished without being installed throws ENOENT, as the next test shows.
  EXPECT_FALSE(temp.Install("engine.dll", Target_In(base, "engine.dll")));

  EXPECT_EQ(Read_All(dir.Path() + "/base/engine.dll"), "new");
}

TEST(Install_File, ACopyThatVanishedOrWasReplacedIsNeverInstalled) {
  Test_Dir dir;
  Temp_Dir temp(dir.Path() + "\\temp\\");
  Base_Dir base(dir.Path() + "\\base\\");
  std::string victim = dir.Write("victim", "someone else's");
  struct Case {
    const char* name;
    int error;
  };
  // "linked" and "swapped" are fetched and then replaced by a link or another file, "planted" was
  // never fetched, and "vanished" is fetched and deleted. A name that leads to something other
  // than the run's own copy gives EPERM.
  const Case cases[] = {{"vanished", ENOENT}, {"linked", EPERM}, {"swapped", EPERM},
                        {"planted", EPERM}};
  for (const Case& c : cases) {
    const std::string copy = dir.Path() + "/temp/" + c.name;
    dir.Write(std::string("base/") + c.name, "old");
    if (c.name != std::string_view("planted")) Fetch(temp, c.name, "new");
    if (c.name != std::string_view("vanished")) {
      // The result is not checked, because for "planted" there is nothing to remove yet.
      unlink(copy.c_str());
      if (c.name == std::string_view("linked")) {
        ASSERT_EQ(symlink(victim.c_str(), copy.c_str()), 0);
      } else {
        dir.Write(std::string("temp/") + c.name, "another file");
      }
    } else {
      ASSERT_EQ(unlink(copy.c_str()), 0);
    }
    try {
      temp.Install(c.name, Target_In(base, c.name));
      ADD_FAILURE() << c.name << ": no error";
    } catch (const Local_File_Error& error) {
      EXPECT_EQ(error.Path(), dir.Path() + "\\temp\\" + c.name);
      EXPECT_EQ(error.Error_Code(), c.error) << error.what();
    }
    // The refusal must come before the target is touched.
    EXPECT_EQ(Read_All(dir.Path() + "/base/" + c.name), "old") << c.name;
  }
  EXPECT_EQ(Read_All(victim), "someone else's");
}

TEST(Install_File, CopiesAcrossFileSystems) {
  Test_Dir dir;
  std::string other = Other_File_System_Than(dir.Path());
  // Without a second file system a rename would do, and the copying would go untested.
  if (other.empty()) GTEST_SKIP() << "no second file system to install across";
  Test_Dir elsewhere(other);
  Temp_Dir temp(elsewhere.Path() + "\\temp\\");
  Base_Dir base(dir.Path() + "\\base\\");

  struct Case {
    const char* name;
    bool target_exists;
    mode_t mode_after;
  };
  const Case cases[] = {
      {"existing.dll", true, 0640},
      {"new.dll", false, 0604},
  };
  for (const Case& c : cases) {
    Fetch(temp, c.name, BIG_CONTENT, 0604);
    std::string target = dir.Path() + "/base/" + c.name;
    if (c.target_exists) {
      dir.Write(std::string("base/") + c.name, "old");
      chmod(target.c_str(), 0640);
    }
    Install_Target to = Target_In(base, c.name);
    // A name of its own shows that Install uses the one it is given, and lets the check below look
    // for exactly that leftover.
    to.part_name = "part";

    EXPECT_TRUE(temp.Install(c.name, to)) << c.name;

    // A file written anew gets the current time, so after copying the times have to be carried
    // over from the source.
    Expect_Times(target, LATER, STAMP);
    // EXPECT_TRUE keeps a failure from printing both texts of over a megabyte.
    EXPECT_TRUE(Read_All(target) == BIG_CONTENT) << c.name;
    EXPECT_EQ(Mode_Of(target), c.mode_after) << c.name;
    EXPECT_FALSE(Exists(elsewhere.Path() + "/temp/" + c.name)) << c.name;
    EXPECT_FALSE(Exists(dir.Path() + "/base/part")) << c.name;
  }
}

TEST(Install_File, FailureKeepsTheTargetAndTheCopy) {
  Test_Dir dir;
  Temp_Dir temp(dir.Path() + "\\temp\\");
  Base_Dir base(dir.Path() + "\\base\\");
  Fetch(temp, "busy", "new");
  ASSERT_EQ(mkdir((dir.Path() + "/base/busy").c_str(), 0755), 0);
  // Something inside the directory shows that it was not cleared away to make room.
  dir.Write("base/busy/inside", "kept");

  try {
    // A directory cannot be replaced by a file.
    temp.Install("busy", Target_In(base, "busy"));
    ADD_FAILURE() << "no error";
  } catch (const Local_File_Error& error) {
    // The target is at fault here, so its path is reported and not that of the copy.
    EXPECT_EQ(error.Path(), dir.Path() + "\\base\\busy");
    EXPECT_EQ(error.Error_Code(), EISDIR) << error.what();
  }
  EXPECT_EQ(Read_All(dir.Path() + "/base/busy/inside"), "kept");
  EXPECT_EQ(Read_All(dir.Path() + "/temp/busy"), "new");
}

TEST(Install_File, CopyFailingMidwayKeepsTheOldTarget) {
  Test_Dir dir;
  std::string other = Other_File_System_Than(dir.Path());
  if (other.empty()) GTEST_SKIP() << "no second file system to install across";
  Test_Dir elsewhere(other);
  Temp_Dir temp(elsewhere.Path() + "\\temp\\");
  Base_Dir base(dir.Path() + "\\base\\");
  // Must come before the size limit, since this write alone exceeds it.
  Fetch(temp, "engine.dll", BIG_CONTENT);
  std::string target = dir.Write("base/engine.dll", "old");
  Set_Times(target, EARLIER, LATER);

  // Carries the error out of the block, so that the checks run after the limit object is gone.
  std::optional<Local_File_Error> failure;
  {
    // The content is 1 MiB and 3 bytes, so writing it on the other file system goes past these 64
    // KiB and fails with EFBIG.
    File_Size_Limit limit(64 * 1024);
    try {
      temp.Install("engine.dll", Target_In(base, "engine.dll"));
    } catch (const Local_File_Error& error) {
      failure = error;
    }
  }

  ASSERT_TRUE(failure.has_value()) << "no error";
  EXPECT_EQ(failure->Path(), dir.Path() + "\\base\\engine.dll");
  EXPECT_EQ(failure->Error_Code(), EFBIG) << failure->what();
  Expect_Times(target, EARLIER, LATER);
  EXPECT_EQ(Read_All(target), "old");
  // The partial file is cleaned up after the failure, while the fetched copy stays whole.
  EXPECT_FALSE(Exists(target + ".norvane-part"));
  EXPECT_TRUE(Read_All(elsewhere.Path() + "/temp/engine.dll") == BIG_CONTENT);
}
