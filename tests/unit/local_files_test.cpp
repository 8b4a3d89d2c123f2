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

#include "platform/local_file_error.h"
#include "test_dir.h"

namespace {

// 1 MiB and a bit: more than one block of any copy loop.
const std::string BIG_CONTENT = std::string(1024 * 1024, 'x') + "end";

// A path as the program joins it: the directory, a backslash, the name.
std::string Program_Path(const Test_Dir& dir, const std::string& name) {
  return dir.Path() + "\\" + name;
}

std::string Read_All(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

struct Times {
  timespec access{};
  timespec write{};
};

Times Times_Of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return {info.st_atim, info.st_mtim};
}

void Set_Times(const std::string& path, time_t access, time_t write) {
  const timespec times[2] = {{access, 0}, {write, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Before any read of the contents, which may move the last-access time.
void Expect_Times(const std::string& path, time_t access, time_t write) {
  Times times = Times_Of(path);
  EXPECT_EQ(times.access.tv_sec, access) << path;
  EXPECT_EQ(times.access.tv_nsec, 0) << path;
  EXPECT_EQ(times.write.tv_sec, write) << path;
  EXPECT_EQ(times.write.tv_nsec, 0) << path;
}

mode_t Mode_Of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Sets TZ for one test and puts the old value back.
class Zone_Guard {
 public:
  explicit Zone_Guard(const char* zone) {
    const char* old = getenv("TZ");
    if (old != nullptr) old_ = old;
    setenv("TZ", zone, 1);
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
  std::optional<std::string> old_;
};

// Lowers the largest file this process may write, so that a copy fails midway as on a full
// disk; SIGXFSZ is ignored meanwhile so that the write reports EFBIG instead.
class File_Size_Limit {
 public:
  explicit File_Size_Limit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = old_;
    lowered.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~File_Size_Limit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_handler_);
  }
  File_Size_Limit(const File_Size_Limit&) = delete;
  File_Size_Limit& operator=(const File_Size_Limit&) = delete;

 private:
  rlimit old_{};
  sighandler_t old_handler_ = SIG_DFL;
};

// A writable directory on another file system than `dir`, or "" when there is none.
std::string Other_File_System_Than(const std::string& dir) {
  struct stat here {};
  if (stat(dir.c_str(), &here) != 0) return "";
  for (const char* candidate : {"/dev/shm", "/var/tmp", "/run", "/tmp"}) {
    struct stat there {};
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

TEST(Set_File_Time, StampsWholeSecondsOfLocalWallClockTime) {
  struct Case {
    const char* zone;
    SYSTEMTIME time;
    time_t seconds;
  };
  // The POSIX rule spells the German zone without needing the zone database.
  const char* GERMANY = "CET-1CEST,M3.5.0,M10.5.0/3";
  const Case cases[] = {
      {"UTC", Calendar(2004, 3, 3, 10, 20, 30, 500), 1078309230},
      {GERMANY, Calendar(2004, 3, 3, 10, 20, 30, 500), 1078305630},  // winter, UTC+1
      {GERMANY, Calendar(2004, 7, 15, 12, 0, 0), 1089885600},        // summer, UTC+2
  };
  Test_Dir dir;
  std::string path = dir.Write("file", "data");
  for (const Case& c : cases) {
    Zone_Guard zone(c.zone);
    Set_Times(path, EARLIER, EARLIER);
    Set_File_Time(Program_Path(dir, "file"), c.time);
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
  std::string path = dir.Write("file", "data");
  Set_Times(path, EARLIER, LATER);
  Set_File_Time(path, Calendar(1899, 12, 31, 23, 59, 59));
  Expect_Times(path, EARLIER, LATER);
}

TEST(Set_File_Time, MissingFileThrowsWithPathAndReason) {
  Test_Dir dir;
  std::string path = Program_Path(dir, "absent");
  try {
    Set_File_Time(path, Calendar(2004, 3, 3, 10, 20, 30));
    FAIL() << "no error";
  } catch (const Local_File_Error& error) {
    EXPECT_EQ(error.Path(), path);
    EXPECT_EQ(error.Error_Code(), ENOENT);
  }
}

TEST(Install_File, CreatesMissingTargetWithTheCopysContentAndTimes) {
  Test_Dir temp;
  Test_Dir base;
  std::string copy = temp.Write("engine.dll", "new");
  chmod(copy.c_str(), 0604);
  Set_Times(copy, LATER, STAMP);

  EXPECT_TRUE(Install_File(Program_Path(temp, "engine.dll"), Program_Path(base, "engine.dll")));

  std::string target = base.Path() + "/engine.dll";
  Expect_Times(target, LATER, STAMP);
  EXPECT_EQ(Read_All(target), "new");
  EXPECT_EQ(Mode_Of(target), 0604u);
  EXPECT_FALSE(Exists(copy));
}

TEST(Install_File, ReplacesExistingTargetAndKeepsItsPermissions) {
  Test_Dir temp;
  Test_Dir base;
  std::string copy = temp.Write("engine.dll", "new");
  chmod(copy.c_str(), 0600);
  Set_Times(copy, STAMP, STAMP);
  std::string target = base.Write("engine.dll", "old content");
  chmod(target.c_str(), 0640);

  EXPECT_TRUE(Install_File(Program_Path(temp, "engine.dll"), Program_Path(base, "engine.dll")));

  Expect_Times(target, STAMP, STAMP);
  EXPECT_EQ(Read_All(target), "new");
  EXPECT_EQ(Mode_Of(target), 0640u);
  EXPECT_FALSE(Exists(copy));
  EXPECT_FALSE(Exists(target + ".norvane-part"));
}

TEST(Install_File, CreatesMissingParentDirectories) {
  Test_Dir temp;
  Test_Dir base;
  std::string copy = temp.Write("engine.dll", "new");

  EXPECT_TRUE(Install_File(Program_Path(temp, "engine.dll"),
                           Program_Path(base, "product\\bin\\engine.dll")));

  EXPECT_EQ(Read_All(base.Path() + "/product/bin/engine.dll"), "new");
  EXPECT_FALSE(Exists(copy));
}

TEST(Install_File, MissingCopyLeavesTargetAlone) {
  Test_Dir temp;
  Test_Dir base;
  std::string target = base.Write("engine.dll", "old");
  Set_Times(target, EARLIER, LATER);

  EXPECT_FALSE(Install_File(Program_Path(temp, "engine.dll"), Program_Path(base, "engine.dll")));

  Expect_Times(target, EARLIER, LATER);
  EXPECT_EQ(Read_All(target), "old");
}

TEST(Install_File, SecondInstallOfTheSameNameKeepsTheFirst) {
  Test_Dir temp;
  Test_Dir base;
  temp.Write("engine.dll", "new");
  const std::string from = Program_Path(temp, "engine.dll");
  const std::string to = Program_Path(base, "engine.dll");

  EXPECT_TRUE(Install_File(from, to));
  EXPECT_FALSE(Install_File(from, to));

  EXPECT_EQ(Read_All(base.Path() + "/engine.dll"), "new");
}

TEST(Install_File, CopiesAcrossFileSystems) {
  Test_Dir base;
  std::string other = Other_File_System_Than(base.Path());
  if (other.empty()) GTEST_SKIP() << "no second file system to install across";
  Test_Dir temp(other);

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
    std::string copy = temp.Write(c.name, BIG_CONTENT);
    chmod(copy.c_str(), 0604);
    Set_Times(copy, LATER, STAMP);
    std::string target = base.Path() + "/" + c.name;
    if (c.target_exists) {
      base.Write(c.name, "old");
      chmod(target.c_str(), 0640);
    }

    EXPECT_TRUE(Install_File(Program_Path(temp, c.name), Program_Path(base, c.name))) << c.name;

    Expect_Times(target, LATER, STAMP);
    EXPECT_TRUE(Read_All(target) == BIG_CONTENT) << c.name;
    EXPECT_EQ(Mode_Of(target), c.mode_after) << c.name;
    EXPECT_FALSE(Exists(copy)) << c.name;
    EXPECT_FALSE(Exists(target + ".norvane-part")) << c.name;
  }
}

TEST(Install_File, FailureKeepsTheTargetAndTheCopy) {
  Test_Dir temp;
  Test_Dir base;
  std::string copy = temp.Write("engine.dll", "new");
  base.Write("plain", "a file, not a directory");
  std::string directory = base.Path() + "/busy";
  ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
  base.Write("busy/inside", "kept");

  struct Case {
    const char* target;
    int error;
  };
  const Case cases[] = {
      // A regular file where the target's directory should be.
      {"plain\\engine.dll", ENOTDIR},
      // A directory cannot be replaced by a file.
      {"busy", EISDIR},
  };
  for (const Case& c : cases) {
    const std::string target_path = Program_Path(base, c.target);
    try {
      Install_File(Program_Path(temp, "engine.dll"), target_path);
      ADD_FAILURE() << c.target << ": no error";
    } catch (const Local_File_Error& error) {
      EXPECT_EQ(error.Path(), target_path);
      EXPECT_EQ(error.Error_Code(), c.error) << c.target << ": " << error.what();
    }
  }
  EXPECT_EQ(Read_All(base.Path() + "/plain"), "a file, not a directory");
  EXPECT_EQ(Read_All(directory + "/inside"), "kept");
  EXPECT_EQ(Read_All(copy), "new");
}

TEST(Install_File, CopyFailingMidwayKeepsTheOldTarget) {
  Test_Dir base;
  std::string other = Other_File_System_Than(base.Path());
  if (other.empty()) GTEST_SKIP() << "no second file system to install across";
  Test_Dir temp(other);
  std::string copy = temp.Write("engine.dll", BIG_CONTENT);
  std::string target = base.Write("engine.dll", "old");
  Set_Times(target, EARLIER, LATER);

  std::optional<Local_File_Error> failure;
  {
    File_Size_Limit limit(64 * 1024);
    try {
      Install_File(Program_Path(temp, "engine.dll"), Program_Path(base, "engine.dll"));
    } catch (const Local_File_Error& error) {
      failure = error;
    }
  }

  ASSERT_TRUE(failure.has_value()) << "no error";
  EXPECT_EQ(failure->Path(), Program_Path(base, "engine.dll"));
  EXPECT_EQ(failure->Error_Code(), EFBIG) << failure->what();
  Expect_Times(target, EARLIER, LATER);
  EXPECT_EQ(Read_All(target), "old");
  EXPECT_FALSE(Exists(target + ".norvane-part"));
  EXPECT_TRUE(Read_All(copy) == BIG_CONTENT);
}
