/*
 * Publishes small sets of files through Mirror_Dir and checks what then lies on disk: the snapshot
 * directories, the `current` link that names one of them, and the inodes, bytes, modes and times
 * of the files inside. Site builds the installed set that serves as the source, and Publish and
 * Refusal wrap the call under test for the success and the failure path. Age moves file times back
 * so that expiry can be tested without waiting. The tests work on the real file system under a
 * Test_Dir, which is declared first and so outlives the objects that use it.
 */
#include "mirror/mirror_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/file_descriptor.h"
#include "platform/local_file_error.h"
#include "test_dir.h"

namespace {

namespace fs = std::filesystem;

const std::vector<std::string_view> SET = {"a.vdb", "b.txt", "kavrel32.lst"};
// The file that the Current_Holds tests compare. Its text carries a number for each other file, so
// a changed set shows as changed bytes here.
const std::vector<std::string_view> LIST = {"kavrel32.lst"};

// A file that does not open reads as "", so comparing the result with a non-empty text also proves
// that the file is there.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Does not follow a link in the last component, while links before it are followed:
// `current/a.vdb` gives the file inside the snapshot, `current` the link itself. On failure the
// test is marked as failed and a zeroed struct comes back.
struct stat Lstat(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info;
}

// Replaces the file `path` in one rename, as an installation does: the old inode stays with
// whatever else links it.
void Replace(const std::string& path, const std::string& content) {
  // The temporary stream is destroyed at the end of this statement, so the content is flushed and
  // the file closed before the rename.
  std::ofstream(path + ".new", std::ios::binary) << content;
  ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
}

// One level deep, links listed under their own names. A set makes the comparison independent of
// the order in which the directory is read.
std::set<std::string> Names_In(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// An installed set and a mirror directory beside it, both under `root`.
struct Site {
  // Makes the base but not the mirror directory; that is left to the Mirror_Dir constructor, and
  // the test that puts something at `current` right after construction depends on it.
  explicit Site(const std::string& root)
      : base(root + "/base"), mirror_path(root + "/mirror") {
    fs::create_directories(base);
    Replace(base + "/a.vdb", "alpha");
    Replace(base + "/b.txt", "bravo");
    Replace(base + "/kavrel32.lst", "+a.vdb,1\n+b.txt,2\n");
    base_dir = Directory::Open(base);
  }
  std::string Shown() const { return mirror_path + "/current"; }

  std::string base;
  std::string mirror_path;
  Directory base_dir;
};

// The base goes in twice: as an open directory and, with a closing backslash, as the text that
// error messages put before a file name.
Published_Snapshot Publish(Mirror_Dir& mirror, const Site& site,
                           const std::vector<std::string_view>& names = SET) {
  return mirror.Publish(site.base_dir, site.base + "\\", names);
}

// The text of the Local_File_Error that publishing `names` throws; "" when it throws none.
std::string Refusal(Mirror_Dir& mirror, const Site& site,
                    const std::vector<std::string_view>& names) {
  // Another kind of exception passes through and fails the test, so "" means that publishing
  // succeeded.
  try {
    Publish(mirror, site, names);
  } catch (const Local_File_Error& error) {
    return error.what();
  }
  return "";
}

// Sets access and modification time alike, on a link itself rather than on its target. Age(path,
// 7200) makes the entry look two hours old.
void Age(const std::string& path, int seconds) {
  const time_t then = time(nullptr) - seconds;
  const timespec times[2] = {{then, 0}, {then, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

}  // namespace

// The refused names come close to the accepted form: seven or nine digits at the end instead of
// eight, capital hex digits, a letter within the date, and the prefix of an unfinished snapshot.
TEST(Is_Snapshot_Name, TakesOnlyTheNamesThatPublishingGives) {
  EXPECT_TRUE(Is_Snapshot_Name("set-20261222T053000Z-0a1b2c3d"));
  for (const char* name : {"set-20261222T053000Z-0a1b2c3", "set-20261222T053000Z-0a1b2c3d0",
                           "set-20261222T053000Z-0A1B2C3D", "set-2026122xT053000Z-0a1b2c3d",
                           ".new-set-20261222T053000Z-0a1b2c3d", "current", "set-", ""}) {
    EXPECT_FALSE(Is_Snapshot_Name(name)) << name;
  }
}

TEST(Mirror_Dir, PublishLinksTheSetIntoANewSnapshotAndSwitchesCurrent) {
  Test_Dir dir;
  Site site(dir.Path());
  Mirror_Dir mirror(site.mirror_path + "\\");
  // A deadline of now leaves no time to wait, so the lock must be free at once. Other tests
  // publish without it: Publish does not itself insist on the lock.
  ASSERT_TRUE(mirror.Lock(std::chrono::steady_clock::now()));
  EXPECT_EQ(mirror.Current(), "");

  const Published_Snapshot first = Publish(mirror, site);
  EXPECT_TRUE(Is_Snapshot_Name(first.name)) << first.name;
  EXPECT_EQ(first.previous, "");
  EXPECT_EQ(first.linked, 3);
  EXPECT_EQ(first.copied, 0);
  EXPECT_EQ(mirror.Current(), first.name);
  // Relative, so that the directory can be served from anywhere.
  EXPECT_EQ(fs::read_symlink(site.Shown()), first.name);
  for (std::string_view name : SET) {
    const std::string file(name);
    // Equal inode numbers show hard links, not copies, which is what `linked` being 3 claims.
    EXPECT_EQ(Lstat(site.Shown() + "/" + file).st_ino, Lstat(site.base + "/" + file).st_ino);
  }
  // Also proves that no temporary `.new-` entry outlives a successful publish.
  EXPECT_EQ(Names_In(site.mirror_path), (std::set<std::string>{"current", first.name}));

  // The next set: one file replaced as an installation replaces it. The snapshot shown before
  // keeps its own files, and every snapshot gets a name of its own, even within one second.
  Replace(site.base + "/a.vdb", "alpha 2");
  Replace(site.base + "/kavrel32.lst", "+a.vdb,3\n+b.txt,2\n");
  const Published_Snapshot second = Publish(mirror, site);
  EXPECT_NE(second.name, first.name);
  EXPECT_EQ(second.previous, first.name);
  EXPECT_EQ(mirror.Current(), second.name);
  EXPECT_EQ(Read(site.Shown() + "/a.vdb"), "alpha 2");
  // The rename gave the base a new inode for a.vdb, so the first snapshot still links the old one.
  // Writing into the file in place would have changed the published snapshot as well.
  EXPECT_EQ(Read(site.mirror_path + "/" + first.name + "/a.vdb"), "alpha");
  EXPECT_EQ(Read(site.mirror_path + "/" + first.name + "/kavrel32.lst"), "+a.vdb,1\n+b.txt,2\n");
  // Nothing changed since the second publish, yet a third snapshot is made: Publish does not
  // compare, that is left to Current_Holds.
  EXPECT_EQ(Publish(mirror, site).previous, second.name);
}

TEST(Mirror_Dir, CurrentHoldsTheSetOnlyWithTheSameBytesInAWholeSnapshot) {
  Test_Dir dir;
  Site site(dir.Path());
  Mirror_Dir mirror(site.mirror_path + "\\");
  EXPECT_FALSE(mirror.Current_Holds(site.base_dir, LIST)) << "nothing published yet";
  const std::string name = Publish(mirror, site).name;
  EXPECT_TRUE(mirror.Current_Holds(site.base_dir, LIST));

  // Each run installs the list it fetched: the same bytes in a new file are the same set.
  Replace(site.base + "/kavrel32.lst", "+a.vdb,1\n+b.txt,2\n");
  EXPECT_TRUE(mirror.Current_Holds(site.base_dir, LIST));
  // One digit differs and the length stays the same, so comparing sizes would not notice the
  // change.
  Replace(site.base + "/kavrel32.lst", "+a.vdb,1\n+b.txt,9\n");
  EXPECT_FALSE(mirror.Current_Holds(site.base_dir, LIST));
  Replace(site.base + "/kavrel32.lst", "+a.vdb,1\n+b.txt,2\n");
  EXPECT_FALSE(mirror.Current_Holds(site.base_dir, {"kavrel32.lst", "kavrel32.man"}))
      << "a kept file that is missing on both sides";

  // A `current` that names no whole snapshot shows no set.
  fs::create_directory(site.mirror_path + "/other");
  // In turn: a directory that exists but has no snapshot name, the name of an unfinished snapshot,
  // and a well-formed name with no directory behind it.
  for (const std::string& target :
       std::vector<std::string>{"other", ".new-" + name, "set-20261222T053000Z-00000000"}) {
    // Removes the link and not the snapshot it points to.
    fs::remove(site.Shown());
    fs::create_directory_symlink(target, site.Shown());
    EXPECT_EQ(mirror.Current(), "") << target;
    EXPECT_FALSE(mirror.Current_Holds(site.base_dir, LIST)) << target;
  }
}

TEST(Mirror_Dir, AFileThatCannotBePublishedLeavesCurrentAndNoSnapshotBehind) {
  Test_Dir dir;
  Site site(dir.Path());
  Mirror_Dir mirror(site.mirror_path + "\\");
  const std::string shown = Publish(mirror, site).name;
  ASSERT_EQ(symlink("/etc/passwd", (site.base + "/link.vdb").c_str()), 0);
  // Opening a FIFO for reading in the ordinary blocking way waits for a writer, so a publish that
  // did so would hang here instead of reporting an error.
  ASSERT_EQ(mkfifo((site.base + "/fifo.vdb").c_str(), 0600), 0);
  fs::create_directory(site.base + "/dir.vdb");

  struct Case {
    std::string_view name;
    std::string error;
  };
  const Case cases[] = {
      {"link.vdb", "cannot publish " + site.base + "\\link.vdb: not a regular file"},
      {"fifo.vdb", "cannot publish " + site.base + "\\fifo.vdb: not a regular file"},
      {"dir.vdb", "cannot publish " + site.base + "\\dir.vdb: not a regular file"},
      {"gone.vdb", "cannot publish " + site.base + "\\gone.vdb: No such file or directory"},
  };
  for (const Case& c : cases) {
    // The bad name comes after two good ones, so files taken in this order are already in the new
    // snapshot when the failure occurs, and there is something to take back.
    EXPECT_EQ(Refusal(mirror, site, {"a.vdb", "kavrel32.lst", c.name}), c.error);
    EXPECT_EQ(mirror.Current(), shown) << c.name;
    EXPECT_EQ(Names_In(site.mirror_path), (std::set<std::string>{"current", shown})) << c.name;
  }
}

TEST(Mirror_Dir, NothingButALinkAtCurrentIsEverReplaced) {
  for (const bool directory : {true, false}) {
    Test_Dir dir;
    Site site(dir.Path());
    Mirror_Dir mirror(site.mirror_path + "\\");
    if (directory) {
      fs::create_directory(site.Shown());
    } else {
      std::ofstream(site.Shown()) << "the administrator's";
    }
    EXPECT_EQ(Refusal(mirror, site, SET),
              "cannot replace " + site.mirror_path + "\\current: not a symbolic link");
    // The refused publish leaves no snapshot of its own, finished or unfinished.
    EXPECT_EQ(Names_In(site.mirror_path), std::set<std::string>{"current"});
  }
}

TEST(Mirror_Dir, RemovesWhatStoppedRunsLeftAndSnapshotsOnceTheirGraceIsOver) {
  Test_Dir dir;
  Site site(dir.Path());
  Mirror_Dir mirror(site.mirror_path + "\\");
  ASSERT_TRUE(mirror.Lock(std::chrono::steady_clock::now()));
  const std::string old_one = Publish(mirror, site).name;
  const std::string shown = Publish(mirror, site).name;
  // A stopped run's unfinished snapshot and its link, and what is not the mirror's own.
  const std::string unfinished = ".new-set-20260101T000000Z-0000abcd";
  fs::create_directory(site.mirror_path + "/" + unfinished);
  std::ofstream(site.mirror_path + "/" + unfinished + "/a.vdb") << "half";
  fs::create_symlink(shown, site.mirror_path + "/.new-current-0000abcd");
  // Names that resemble the mirror's own but do not have the full form. They are aged past the
  // grace below, so that nothing but their names can keep them.
  const std::set<std::string> others = {"index.html", "set-mine", ".new-other",
                                        "set-20260101T000000Z-0000abcd.txt"};
  std::ofstream(site.mirror_path + "/index.html") << "<p>mirror</p>";
  std::ofstream(site.mirror_path + "/set-20260101T000000Z-0000abcd.txt") << "notes";
  fs::create_directory(site.mirror_path + "/set-mine");
  fs::create_directory(site.mirror_path + "/.new-other");
  for (const std::string& name : others) Age(site.mirror_path + "/" + name, 7200);
  // Shown for ages, then superseded a moment ago: its grace has only begun.
  Age(site.mirror_path + "/" + shown, 7200);

  // The unfinished directory and link vanish in this call although they were made a moment ago:
  // the grace does not apply to them, and the result does not list them.
  EXPECT_EQ(mirror.Remove_Expired(time(nullptr), 3600), std::vector<std::string>{});
  std::set<std::string> left = others;
  left.insert({"current", old_one, shown});
  EXPECT_EQ(Names_In(site.mirror_path), left);

  // With a grace of 3600 seconds, an age of exactly 3600 already counts as expired.
  Age(site.mirror_path + "/" + old_one, 3600);
  EXPECT_EQ(mirror.Remove_Expired(time(nullptr), 3600), std::vector<std::string>{old_one});
  left.erase(old_one);
  EXPECT_EQ(Names_In(site.mirror_path), left);
  // Removing a snapshot takes away one hard link; the inode lives on through the link in the base.
  EXPECT_EQ(Read(site.base + "/a.vdb"), "alpha") << "the installation keeps its files";
  EXPECT_EQ(mirror.Remove_Expired(time(nullptr), 0), std::vector<std::string>{})
      << "the snapshot shown stays whatever its age";
}

TEST(Mirror_Dir, CopiesAcrossFileSystemsWithTheirTimesAndModes) {
  Test_Dir dir;
  Test_Dir other("/dev/shm");
  // The empty path is tested first, since Lstat on it would record a failure instead of skipping
  // the test.
  if (other.Path().empty() || Lstat(dir.Path()).st_dev == Lstat(other.Path()).st_dev) {
    GTEST_SKIP() << "no /dev/shm on another file system";
  }
  Site site(dir.Path());
  // An unusual mode and a day-old time, so that a copy made with default mode and the current time
  // would be noticed.
  ASSERT_EQ(chmod((site.base + "/a.vdb").c_str(), 0640), 0);
  Age(site.base + "/a.vdb", 86400);
  Mirror_Dir mirror(other.Path() + "/mirror\\");

  const Published_Snapshot made = Publish(mirror, site);
  // Hard links cannot cross file systems, so each of the three files has to be copied.
  EXPECT_EQ(made.linked, 0);
  EXPECT_EQ(made.copied, 3);
  for (std::string_view name : SET) {
    const std::string file(name);
    const struct stat installed = Lstat(site.base + "/" + file);
    const struct stat copy = Lstat(other.Path() + "/mirror/current/" + file);
    EXPECT_EQ(Read(other.Path() + "/mirror/current/" + file), Read(site.base + "/" + file));
    // The mode includes the file type, so this also shows that the copy is a regular file.
    EXPECT_EQ(copy.st_mode, installed.st_mode) << file;
    EXPECT_EQ(copy.st_mtim.tv_sec, installed.st_mtim.tv_sec) << file;
  }
  EXPECT_TRUE(mirror.Current_Holds(site.base_dir, LIST)) << "the same bytes in a copy";
}
