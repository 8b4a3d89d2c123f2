/*
 * Checks which directories Temp_Dir and Base_Dir accept, create and remove, using real files
 * inside a Test_Dir. The classes are given paths with backslashes, while the tests look at the
 * same places with slashes through plain system calls. Refusal turns a constructor's exception
 * into text, so that accepted and refused directories can be compared alike. Cases that need a
 * file of another user run only as root.
 */
#include "localfs/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "localfs/base_dir.h"
#include "platform/local_file_error.h"
#include "test_dir.h"

namespace {
// Stands for the other user, as both user and group id.
constexpr uid_t NOBODY = 65534;

// Uses lstat, so a link counts as existing even when its target is gone. Any failure of the call,
// not just a missing file, gives false.
bool Exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

// The reason a Temp_Dir at `path` is refused, or "" when it is accepted.
std::string Refusal(const std::string& path) {
  try {
    // The object lives only until the return, so what is judged here is the constructor alone.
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
  // Neither "parent" nor "temp" exists yet, so the constructor has to make both.
  Temp_Dir temp(dir.Path() + "\\parent\\temp\\");
  struct stat info {};
  ASSERT_EQ(stat((dir.Path() + "/parent/temp").c_str(), &info), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so the mode must be 0700
  // exactly.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(temp.Path(), dir.Path() + "\\parent\\temp\\");
}

TEST(Temp_Dir, OneThatOthersMayChangeIsRefused) {
  Test_Dir dir;
  const std::string open_to_all = dir.Path() + "/open";
  const std::string sticky = dir.Path() + "/sticky";
  ASSERT_EQ(mkdir(open_to_all.c_str(), 0700), 0);
  // A separate chmod is needed because mkdir's mode is cut by the umask: with 022, a requested
  // 0777 would become 0755, which others cannot write to.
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
  // lchown changes the link itself. chown would follow it and give away "mine", and the link would
  // still be root's.
  ASSERT_EQ(lchown(planted.c_str(), NOBODY, NOBODY), 0);

  EXPECT_NE(Refusal(theirs).find(": owned by another user"), std::string::npos);
  EXPECT_NE(Refusal(planted).find(": a link owned by another user"), std::string::npos);
  // The planted link's target is acceptable by itself, so the refusal above comes from the link's
  // owner.
  EXPECT_EQ(Refusal(mine), "");
}

TEST(Temp_Dir, NotADirectoryCannotBeCreated) {
  Test_Dir dir;
  dir.Write("plain", "a file");
  try {
    Temp_Dir temp(dir.Path() + "\\plain\\");
    // Reached only when the constructor does not throw; without it the test would then pass
    // unnoticed.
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
  // The directory is moved, not deleted, so its inode stays in use and the new directory cannot
  // get the same number. Path and mode are the same as before; only the identity differs.
  ASSERT_EQ(rename((dir.Path() + "/temp").c_str(), (dir.Path() + "/moved").c_str()), 0);
  ASSERT_EQ(mkdir((dir.Path() + "/temp").c_str(), 0700), 0);
  temp.Remove_If_Empty();
  EXPECT_TRUE(Exists(dir.Path() + "/temp"));
}

TEST(Temp_Dir, TakesOverOnlyARegularFileOfItsOwnWithASingleLink) {
  Test_Dir dir;
  Temp_Dir temp(dir.Path() + "\\temp\\");
  const std::string at = dir.Path() + "/temp/";
  const std::string outside = dir.Path() + "/outside";
  std::ofstream(outside) << "not the run's";
  std::ofstream(at + "partial") << "left by a run";
  // The second link makes this a regular file of the user's own that can still be reached by a
  // name outside the directory.
  ASSERT_EQ(link(outside.c_str(), (at + "hard").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (at + "soft").c_str()), 0);
  ASSERT_EQ(mkfifo((at + "fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((at + "dir").c_str(), 0700), 0);

  File_Descriptor taken = temp.Adopt("partial");
  ASSERT_GE(taken.Get(), 0);
  char byte = 0;
  // Reading 'l', the first byte of "left by a run", shows that the content was kept and that the
  // descriptor stands at the start.
  EXPECT_EQ(read(taken.Get(), &byte, 1), 1);
  EXPECT_EQ(byte, 'l');
  // Taken over, it counts as the run's own: it may be read back and installed.
  EXPECT_GE(temp.Open("partial", "cannot open").Get(), 0);
  // In turn: a file with two links, a symbolic link, a FIFO, a directory and no file at all.
  // Opening a FIFO for reading can block until a writer comes, so a wrong open mode may show as a
  // hanging test.
  for (const char* name : {"hard", "soft", "fifo", "dir", "missing"}) {
    EXPECT_LT(temp.Adopt(name).Get(), 0) << name;
  }
  if (geteuid() == 0) {
    // The unnamed stream is closed at the end of the statement, so the file exists before chown.
    std::ofstream(at + "theirs") << "another user's";
    ASSERT_EQ(chown((at + "theirs").c_str(), NOBODY, NOBODY), 0);
    EXPECT_LT(temp.Adopt("theirs").Get(), 0);
  }
}

TEST(Temp_Dir, NotesAreWrittenInOneStepAndReadOnlyFromItsOwnFiles) {
  Test_Dir dir;
  Temp_Dir temp(dir.Path() + "\\temp\\");
  const std::string at = dir.Path() + "/temp/";
  EXPECT_EQ(temp.Write_Note("a:note", "first"), 0);
  EXPECT_EQ(temp.Write_Note("a:note", "second"), 0);
  std::string text;
  ASSERT_TRUE(temp.Read_Note("a:note", 100, text));
  EXPECT_EQ(text, "second");
  // The helper name used while writing must be gone once the note is in place.
  EXPECT_FALSE(Exists(at + "a:note-new"));
  // "second" has 6 bytes, one more than the 5 allowed here.
  EXPECT_FALSE(temp.Read_Note("a:note", 5, text));  // longer than allowed
  EXPECT_FALSE(temp.Read_Note("missing", 100, text));
  const std::string outside = dir.Path() + "/outside";
  std::ofstream(outside) << "planted";
  ASSERT_EQ(symlink(outside.c_str(), (at + "b:note").c_str()), 0);
  EXPECT_FALSE(temp.Read_Note("b:note", 100, text));
  // A name the file system refuses gives its errno and leaves nothing behind.
  EXPECT_EQ(temp.Write_Note(std::string(300, 'n'), "x"), ENAMETOOLONG);
}

TEST(Base_Dir, DirectoriesMadeForTheRunGoAgainWhenNothingWasPutIntoThem) {
  Test_Dir dir;
  {
    Base_Dir base(dir.Path() + "\\a\\b\\c\\");
    EXPECT_TRUE(Exists(dir.Path() + "/a/b/c"));
    // Removal has to work from the inside out, since c must go before b is empty, and b before a.
    base.Remove_Created_If_Empty();
    EXPECT_FALSE(Exists(dir.Path() + "/a"));
  }
  {
    Base_Dir base(dir.Path() + "\\a\\b\\c\\");
    // The file makes b the first directory that cannot go: c is removed, b and a stay.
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
