// Every input the fuzzers ever tripped over, and every seed, goes through the same entry
// functions as in the fuzz targets; a parser that breaks a promise again fails here.
#include "fuzz/fuzz_entries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path Fuzz_Dir = fs::path(NORVANE_SOURCE_DIR) / "fuzz";

std::string Read_All(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::vector<fs::path> Files_In(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Feeds every file of `dir` to `entry`; returns how many there were.
size_t Feed(Fuzz_Entry entry, const fs::path& dir) {
  std::vector<fs::path> files = Files_In(dir);
  for (const fs::path& file : files) {
    std::string input = Read_All(file);
    EXPECT_EQ(entry(reinterpret_cast<const uint8_t*>(input.data()), input.size()), "")
        << file.string();
  }
  return files.size();
}

}  // namespace

TEST(Fuzz_Regressions, EveryKeptInputPasses) {
  std::set<std::string> known;
  size_t fed = 0;
  for (const char* const* target = Fuzz_Targets; *target != nullptr; ++target) {
    known.insert(*target);
    fed += Feed(Find_Fuzz_Entry(*target), Fuzz_Dir / "regressions" / *target);
  }
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(Fuzz_Dir / "regressions", error)) {
    EXPECT_TRUE(known.count(entry.path().filename().string()) == 1)
        << "no fuzz target for " << entry.path().string();
  }
  EXPECT_GT(fed, 0u) << "no kept inputs found under " << (Fuzz_Dir / "regressions").string();
}

TEST(Fuzz_Corpus, EveryTargetHasSeedsAndEverySeedPasses) {
  for (const char* const* target = Fuzz_Targets; *target != nullptr; ++target) {
    Fuzz_Entry entry = Find_Fuzz_Entry(*target);
    ASSERT_NE(entry, nullptr) << *target;
    EXPECT_GE(Feed(entry, Fuzz_Dir / "corpus" / *target), 3u) << "too few seeds for " << *target;
  }
}
