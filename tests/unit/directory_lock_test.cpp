#include "platform/directory_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "localfs/base_dir.h"
#include "localfs/temp_dir.h"
#include "platform/file_descriptor.h"
#include "test_dir.h"

namespace {
using Clock = std::chrono::steady_clock;

Directory Open_Dir(const std::string& path) { return Directory::Open(path); }

// Whether another process, which shares nothing with this one, can lock `path` right now.
bool Free_For_Another_Process(const std::string& path) {
  const pid_t child = fork();
  if (child == 0) {
    const Directory dir = Open_Dir(path);
    _exit(Lock_Directory(dir, Clock::now()) == LOCK_TAKEN ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
}  // namespace

TEST(Directory_Lock, OneHolderAtATimeUntilItsDirectoryCloses) {
  Test_Dir dir;
  Directory first = Open_Dir(dir.Path());
  ASSERT_EQ(Lock_Directory(first, Clock::now()), LOCK_TAKEN);
  const Directory second = Open_Dir(dir.Path());
  const auto started = Clock::now();
  EXPECT_EQ(Lock_Directory(second, started + std::chrono::milliseconds(200)), LOCK_BUSY);
  // It waited for the deadline before giving up.
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(200));
  EXPECT_FALSE(Free_For_Another_Process(dir.Path()));
  first = Directory();
  EXPECT_EQ(Lock_Directory(second, Clock::now()), LOCK_TAKEN);
}

// Locks `path` as a run's directory of that kind, starts a program that outlives the lock,
// releases the lock once the program runs, and tells whether the directory is free then.
template <typename Run_Dir>
bool Free_Once_The_Program_Runs(const std::string& path) {
  std::optional<Run_Dir> held(std::in_place, path + "\\");
  EXPECT_EQ(Lock_Directory(held->Dir(), Clock::now()), LOCK_TAKEN);
  int input[2];
  int started[2];
  if (pipe2(input, O_CLOEXEC) != 0 || pipe2(started, O_CLOEXEC) != 0) return false;
  const pid_t program = fork();
  if (program == 0) {
    // A program that outlives its parent's lock: it sleeps until its input closes.
    dup2(input[0], 0);
    execl("/bin/sh", "sh", "-c", "read line", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(input[0]);
  close(started[1]);
  // The end of `started` comes when the program's copy of it closed: at its exec.
  char byte;
  EXPECT_EQ(read(started[0], &byte, 1), 0);
  close(started[0]);
  held.reset();
  const bool free = Free_For_Another_Process(path);
  close(input[1]);
  waitpid(program, nullptr, 0);
  return free;
}

TEST(Directory_Lock, AProgramTheHolderStartsDoesNotKeepIt) {
  Test_Dir dir;
  EXPECT_TRUE(Free_Once_The_Program_Runs<Base_Dir>(dir.Path()));
  EXPECT_TRUE(Free_Once_The_Program_Runs<Temp_Dir>(dir.Path()));
}

TEST(Directory_Lock, StillNamedTellsARemovedOrReplacedDirectory) {
  Test_Dir dir;
  const std::string path = dir.Path() + "/d";
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  const Directory open_dir = Open_Dir(path);
  EXPECT_TRUE(Still_Named(open_dir, path));
  ASSERT_EQ(rmdir(path.c_str()), 0);
  EXPECT_FALSE(Still_Named(open_dir, path));
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  EXPECT_FALSE(Still_Named(open_dir, path));
}
