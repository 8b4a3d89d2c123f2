#include "localfs/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "localfs/base_dir.h"
#include "platform/local_file_error.h"
#include "test_dir.h"

namespace {
constexpr uid_t NOBODY = 65534;

bool Exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

// The reason a Temp_Dir at `path` is refused, or "" when it is accepted.
std::string Refusal(const std::string& path) {
  try {
    Temp_Dir temp(path + "\\");
    return "";
  } catch (const Local_File_Error& error) {
    EXPECT_EQ(error.Path(), path + "\\");
    return error.what();
  }
}
}  // namespace

TEST(Temp_Dir, AMissingOneIsCreatedForTheUserAlone) {
  Test_Dir dir;
  Temp_Dir temp(dir.Path() + "\\parent\\temp\\");
  struct stat info {};
  ASSERT_EQ(stat((dir.Path() + "/parent/temp").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(temp.Path(), dir.Path() + "\\parent\\temp\\");
}

TEST(Temp_Dir, OneThatOthersMayChangeIsRefused) {
  Test_Dir dir;
  const std::string open_to_all = dir.Path() + "/open";
  const std::string sticky = dir.Path() + "/sticky";
  ASSERT_EQ(mkdir(open_to_all.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open_to_all.c_str(), 0777), 0);
  ASSERT_EQ(mkdir(sticky.c_str(), 0700), 0);
  ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
  const std::string own_link = dir.Path() + "/own-link";
  ASSERT_EQ(symlink(sticky.c_str(), own_link.c_str()), 0);

  EXPECT_NE(Refusal(open_to_all).find(": writable by others"), std::string::npos);
  // Others may add files to a sticky directory, but never remove or replace the run's.
  EXPECT_EQ(Refusal(sticky), "");
  EXPECT_EQ(Refusal(own_link), "");
}

TEST(Temp_Dir, OneOrALinkOwnedByAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give files away";
  Test_Dir dir;
  const std::string theirs = dir.Path() + "/theirs";
  ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
  ASSERT_EQ(chown(theirs.c_str(), NOBODY, NOBODY), 0);
  // A link planted by another user to a directory of root's, as "Kavrel32.tmp -> /etc".
  const std::string mine = dir.Path() + "/mine";
  ASSERT_EQ(mkdir(mine.c_str(), 0755), 0);
  const std::string planted = dir.Path() + "/planted";
  ASSERT_EQ(symlink(mine.c_str(), planted.c_str()), 0);
  ASSERT_EQ(lchown(planted.c_str(), NOBODY, NOBODY), 0);

  EXPECT_NE(Refusal(theirs).find(": owned by another user"), std::string::npos);
  EXPECT_NE(Refusal(planted).find(": a link owned by another user"), std::string::npos);
  EXPECT_EQ(Refusal(mine), "");
}

TEST(Temp_Dir, NotADirectoryCannotBeCreated) {
  Test_Dir dir;
  dir.Write("plain", "a file");
  try {
    Temp_Dir temp(dir.Path() + "\\plain\\");
    ADD_FAILURE() << "no error";
  } catch (const Local_File_Error& error) {
    EXPECT_EQ(std::string(error.what()),
              "cannot create directory " + dir.Path() + "\\plain\\: File exists");
  }
}

TEST(Temp_Dir, RemovesOnlyWhatIsEmptyAndStillItsOwn) {
  Test_Dir dir;
  {
    Temp_Dir temp(dir.Path() + "\\temp\\");
    temp.Create("a");
    temp.Remove_If_Empty();
    EXPECT_TRUE(Exists(dir.Path() + "/temp/a"));
    temp.Remove("a");
    temp.Remove_If_Empty();
    EXPECT_FALSE(Exists(dir.Path() + "/temp"));
  }
  // Another directory made at the path meanwhile is not this run's to remove.
  Temp_Dir temp(dir.Path() + "\\temp\\");
  ASSERT_EQ(rename((dir.Path() + "/temp").c_str(), (dir.Path() + "/moved").c_str()), 0);
  ASSERT_EQ(mkdir((dir.Path() + "/temp").c_str(), 0700), 0);
  temp.Remove_If_Empty();
  EXPECT_TRUE(Exists(dir.Path() + "/temp"));
}

TEST(Base_Dir, DirectoriesMadeForTheRunGoAgainWhenNothingWasPutIntoThem) {
  Test_Dir dir;
  {
    Base_Dir base(dir.Path() + "\\a\\b\\c\\");
    EXPECT_TRUE(Exists(dir.Path() + "/a/b/c"));
    base.Remove_Created_If_Empty();
    EXPECT_FALSE(Exists(dir.Path() + "/a"));
  }
  {
    Base_Dir base(dir.Path() + "\\a\\b\\c\\");
    dir.Write("a/b/kept", "something");
    base.Remove_Created_If_Empty();
    EXPECT_FALSE(Exists(dir.Path() + "/a/b/c"));
    EXPECT_TRUE(Exists(dir.Path() + "/a/b/kept"));
  }
  // One that existed stays, empty or not.
  Base_Dir base(dir.Path() + "\\a\\");
  base.Remove_Created_If_Empty();
  EXPECT_TRUE(Exists(dir.Path() + "/a"));
}
