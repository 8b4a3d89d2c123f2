#include "trust/trust_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "localfs/atomic_file.h"
#include "platform/local_file_error.h"
#include "test_dir.h"

namespace {

std::string Read_All(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

size_t Entries_In(const std::string& dir) {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    (void)entry;
    ++count;
  }
  return count;
}

// The errno of the Local_File_Error that reading `path` throws; 0 when it does not throw.
int Read_Error(const std::string& path) {
  Trust_State state;
  try {
    Read_Trust_State(path, state);
  } catch (const Local_File_Error& error) {
    return error.Error_Code();
  }
  return 0;
}

}  // namespace

TEST(Trust_State, AMissingFileIsAnEmptyState) {
  Test_Dir dir;
  Trust_State state{{1, {5, Sha256_Of("x")}}};
  Read_Trust_State(dir.Path() + "/Norvane.trust", state);
  EXPECT_TRUE(state.empty());
}

TEST(Trust_State, WritesAndReadsBackEveryKey) {
  Test_Dir dir;
  const std::string path = dir.Path() + "/Norvane.trust";
  const Trust_State state{{0x89D0B3F1AF62F09Full, {42, Sha256_Of("one")}},
                          {0xABC, {18446744073709551615ull, Sha256_Of("two")}}};
  Write_Trust_State(path, state);
  EXPECT_EQ(Read_All(path), "norvane-trust 1\nABC 18446744073709551615 " +
                                Sha256_Hex(Sha256_Of("two")) + "\n89D0B3F1AF62F09F 42 " +
                                Sha256_Hex(Sha256_Of("one")) + "\n");
  Trust_State read;
  Read_Trust_State(path, read);
  EXPECT_EQ(read, state);
  // Nothing but the file itself is left in the directory.
  EXPECT_EQ(Entries_In(dir.Path()), 1u);
}

TEST(Trust_State, ADamagedFileIsAnErrorNotAnEmptyState) {
  Test_Dir dir;
  const std::string sha = Sha256_Hex(Sha256_Of("x"));
  const std::string cases[] = {
      "",
      "norvane-trust 2\n",
      "0000000000000ABC 1 " + sha + "\n",
      "norvane-trust 1\n0000000000000ABC 1 " + sha,                   // cut short
      "norvane-trust 1\nXYZ 1 " + sha + "\n",                         // no key id
      "norvane-trust 1\n0000000000000ABC 01 " + sha + "\n",           // leading zero
      "norvane-trust 1\n0000000000000ABC 1 " + sha.substr(1) + "\n",  // short digest
      "norvane-trust 1\n0000000000000ABC 1 " + sha + " \n",           // trailing blank
      "norvane-trust 1\n0000000000000ABC 1 " + sha + "\n0000000000000abc 2 " + sha + "\n",
  };
  for (const std::string& text : cases) {
    EXPECT_EQ(Read_Error(dir.Write("Norvane.trust", text)), EBADMSG) << text;
  }
  EXPECT_EQ(Read_Error(dir.Path()), EISDIR);
  EXPECT_EQ(Read_Error(dir.Write("Norvane.trust", "norvane-trust 1\n")), 0);
}

TEST(Write_File_Atomically, ReplacesTheFileWholeAndLeavesNothingBeside) {
  Test_Dir dir;
  const std::string path = dir.Write("target", "old content");
  Write_File_Atomically(path, "new", 0600);
  EXPECT_EQ(Read_All(path), "new");
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(Entries_In(dir.Path()), 1u);
}

TEST(Write_File_Atomically, AFailureKeepsTheOldFileAndRemovesTheTemporary) {
  Test_Dir dir;
  // A directory in the target's place: everything works up to the rename, which fails.
  std::filesystem::create_directory(dir.Path() + "/Norvane.trust");
  dir.Write("Norvane.trust/kept", "x");
  try {
    Write_Trust_State(dir.Path() + "/Norvane.trust", {{1, {1, Sha256_Of("")}}});
    ADD_FAILURE() << "no error";
  } catch (const Local_File_Error& error) {
    EXPECT_EQ(error.Path(), dir.Path() + "/Norvane.trust");
    EXPECT_EQ(error.Error_Code(), EISDIR);
  }
  EXPECT_EQ(Read_All(dir.Path() + "/Norvane.trust/kept"), "x");
  EXPECT_EQ(Entries_In(dir.Path()), 1u);

  EXPECT_THROW(Write_File_Atomically(dir.Path() + "/no/such/dir/file", "x"), Local_File_Error);
}

TEST(Lock_Trust_State, OneHolderAtATimeAndTheStateFileStaysAsItIs) {
  Test_Dir dir;
  const std::string path = dir.Path() + "/Norvane.trust";
  const auto soon = [] {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  };
  std::optional<File_Descriptor> first = Lock_Trust_State(path, soon());
  ASSERT_TRUE(first.has_value());
  // Each lock is its own open file, as another run's would be.
  EXPECT_FALSE(Lock_Trust_State(path, soon()).has_value());
  first.reset();
  EXPECT_TRUE(Lock_Trust_State(path, soon()).has_value());
  // The lock never stands for a state: the state file is made by the first write alone.
  EXPECT_FALSE(std::filesystem::exists(path));

  // A link at the lock's name is not followed.
  const std::string elsewhere = dir.Path() + "/elsewhere";
  std::filesystem::remove(path + ".lock");
  std::filesystem::create_symlink(elsewhere, path + ".lock");
  try {
    Lock_Trust_State(path, soon());
    ADD_FAILURE() << "a link was followed";
  } catch (const Local_File_Error& error) {
    EXPECT_EQ(error.Error_Code(), ELOOP);
  }
  EXPECT_FALSE(std::filesystem::exists(elsewhere));
}
