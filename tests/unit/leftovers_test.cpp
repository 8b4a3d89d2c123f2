/*
 * Checks how part files are named and cleared away. Part_File_Name turns a target name into one
 * that ends in ".norvane-part", is not among the listed names and fits a limit in bytes.
 * Remove_Install_Leftovers deletes such files by the names the run would use, not by their ending.
 */
#include "update/leftovers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "localfs/base_dir.h"
#include "test_dir.h"

TEST(Part_File_Name, NeverAListedNameAndAlwaysWithinTheLimit) {
  const std::string long_name(250, 'n');
  // Two long names that differ only at their end.
  const std::string other_long = std::string(249, 'n') + "m";
  // "é" is two bytes: a cut must not fall between them.
  std::string accented;
  while (accented.size() < 249) accented += "\xC3\xA9";
  // "a.txt.norvane-part" is itself listed, so a.txt cannot use its plain part name, while b.txt
  // can. The long names have 250 bytes and the ending adds 13, which makes 263 and forces a cut at
  // 255.
  const Listed_Names listed{"a.txt", "a.txt.norvane-part", "b.txt", long_name, other_long,
                            accented};
  struct Case {
    std::string target;
    size_t name_max;
  };
  const Case cases[] = {
      {"b.txt", 255}, {"a.txt", 255}, {long_name, 255}, {other_long, 255}, {accented, 255},
      {long_name, 143},  // eCryptfs allows 143 bytes
  };
  for (const Case& c : cases) {
    const std::string part = Part_File_Name(c.target, c.name_max, listed);
    EXPECT_EQ(listed.count(part), 0u) << part;
    EXPECT_LE(part.size(), c.name_max) << part;
    EXPECT_TRUE(part.ends_with(".norvane-part")) << part;
    EXPECT_EQ(part, Part_File_Name(c.target, c.name_max, listed)) << "the same every time";
    // No character cut in two: the byte before the tag starts no sequence left unfinished.
    const size_t tag = part.rfind('~');
    // A name without "~" was not tagged, so there is no cut to check. "é" is C3 A9, and a C3 right
    // before the tag would be half a character.
    if (tag != std::string::npos && tag > 0) {
      EXPECT_NE(static_cast<unsigned char>(part[tag - 1]), 0xC3u) << c.target.size();
    }
  }
  EXPECT_EQ(Part_File_Name("b.txt", 255, listed), "b.txt.norvane-part");
  // The two names differ only in their last byte, which the cut removes, so the tag has to keep
  // them apart.
  EXPECT_NE(Part_File_Name(long_name, 255, listed), Part_File_Name(other_long, 255, listed));

  // When even the tagged name is listed, the next one is taken.
  const std::string tagged = Part_File_Name("a.txt", 255, listed);
  Listed_Names more = listed;
  more.insert(tagged);
  const std::string next = Part_File_Name("a.txt", 255, more);
  EXPECT_NE(next, tagged);
  EXPECT_EQ(more.count(next), 0u);
}

TEST(Remove_Install_Leftovers, RemovesTheCopiesOfWhatTheRunKeepsAndNothingElse) {
  const std::vector<std::string> listed_parts = {"a.txt.norvane-part",
                                                 "kavrel32.lst.norvane-part"};
  const std::vector<std::string> signed_parts = {"kavrel32.man.norvane-part",
                                                 "kavrel32.man.minisig.norvane-part"};
  // With KEPT_LIST the two signed part files stay; with KEPT_LIST_AND_SIGNED they go as well.
  for (const Kept_Files kept : {KEPT_LIST, KEPT_LIST_AND_SIGNED}) {
    Test_Dir dir;
    for (const auto* names : {&listed_parts, &signed_parts}) {
      for (const std::string& name : *names) dir.Write(name, "part");
    }
    // Has the right ending, but "mine" is not in the entries, so it must survive both runs.
    dir.Write("mine.norvane-part", "someone's own");
    const Entry_List entries = {{"a.txt", 0, ENTRY_LISTED}};

    Remove_Install_Leftovers(Base_Dir(dir.Path() + "\\"), entries, kept);

    std::set<std::string> left;
    for (const auto& file : std::filesystem::directory_iterator(dir.Path())) {
      left.insert(file.path().filename().string());
    }
    std::set<std::string> expected = {"mine.norvane-part"};
    if (kept == KEPT_LIST) expected.insert(signed_parts.begin(), signed_parts.end());
    EXPECT_EQ(left, expected) << kept;
  }
}
