#include "select/mask.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Mask_Case {
  std::string name;
  std::string mask;
  bool expected;
};

TEST(Match_Mask, MatchesTheWildcardTable) {
  const Mask_Case cases[] = {
      {"readme.txt", "*.txt", true},
      {"README.TXT", "*.txt", true},
      {"readme.txt", "*.TXT", true},
      {"a.txt.bak", "*.txt", false},
      {"x.txt", "*.txt*", true},
      {"ab", "*.*", false},
      {"dir\\file.dll", "*.dll", true},
      {"", "*", true},
      {"", "", true},
      {"a", "", false},
      {"abc", "a?c", true},
      {"ac", "a?c", false},
      {"abbc", "a?c", false},
      {"a", "a?*", false},
      {"", "?*", false},
      {"x", "?*", true},
      {"", "*?", true},
      {"c", "*?c", true},
      {"ab", "a*?c", false},
      {"abc", "*?*", true},
      {"x", "**x**", true},
      {"axbx", "*x", true},
      {"a.tar.txt", "*.t?t", true},
      {"abc", "*b", false},
      {"aaaaaaaaaa", "*a*a*a*a*a*a*a*a*a*a", true},
      {"aaaaaaaaaaa", "*a*a*a*a*a*a*a*a*a*a*a", false},
      {"x.exe", "*.exe ", false},
  };
  for (const Mask_Case& c : cases) {
    EXPECT_EQ(Match_Mask(c.name, c.mask), c.expected) << c.name << " / " << c.mask;
  }
}

TEST(Match_Mask, NormalisesTheMaskBeforeMatching) {
  const Mask_Case cases[] = {
      // "*?*" leaves two stars; "*?*?*?*?*?*" leaves six, and they count.
      {"abc", "a*?*c", true},
      {"", "*?*", true},
      {"abc", "*????", true},
      {"ab", "a*??", true},
      {"ab", "a?", true},
      {"a", "a?", false},
      // Eleven stars after collapsing runs and dropping question marks: over the limit.
      {"a", "*?*?*?*?*?*?*?*?*?*?*a", false},
      // Ten: still matched.
      {"a", "*?*?*?*?*?*?*?*?*?*a", true},
      // Runs of stars collapse before they are counted.
      {"a", "***********a", true},
  };
  for (const Mask_Case& c : cases) {
    EXPECT_EQ(Match_Mask(c.name, c.mask), c.expected) << c.name << " / " << c.mask;
  }
}

TEST(Match_Mask, FoldsOnlyAsciiLetters) {
  EXPECT_TRUE(Match_Mask("ABC.TXT", "abc.txt"));
  EXPECT_TRUE(Match_Mask("abc.txt", "ABC.TXT"));
  EXPECT_FALSE(Match_Mask("\xC9.txt", "\xE9.txt"));
  EXPECT_TRUE(Match_Mask("\xC9.txt", "\xC9.TXT"));
  EXPECT_FALSE(Match_Mask("[", "{"));
}

TEST(Match_Mask, TriesEveryOccurrenceOfTheTextAfterAStar) {
  const Mask_Case cases[] = {
      {"abab.c", "*ab.c", true},   {"xaxbxc", "*x?x?x?", true}, {"xaxbx", "*x?x?x?", false},
      {"xaxbxcx", "*x?x?x", true}, {"aXbXc", "*x*x?", true},    {"a.b.c.d", "*.?.*.d", true},
      {"a.b.c.d", "*.?.d", true},  {"abc", "*c*", true},        {"abc", "*d*", false},
  };
  for (const Mask_Case& c : cases) {
    EXPECT_EQ(Match_Mask(c.name, c.mask), c.expected) << c.name << " / " << c.mask;
  }
}

TEST(Match_Mask, ManyStarsOverALongNameStillGiveTheAnswer) {
  // Ten stars, each free to take any run of a long name: every way must be ruled out.
  const std::string name(300, 'a');
  EXPECT_FALSE(Match_Mask(name, "*?*?*?*?*?*?*?*?*?*b"));
  EXPECT_FALSE(Match_Mask(name, "*a*a*a*a*a*a*a*a*a*b"));
  EXPECT_TRUE(Match_Mask(name + "b", "*a*a*a*a*a*a*a*a*a*b"));
}

TEST(Match_Normalized, TakesTheMaskAsItIs) {
  // Without the normalising of Match_Mask, letter case counts and "*?" keeps its question mark.
  EXPECT_FALSE(Match_Normalized("ABC", "abc"));
  EXPECT_FALSE(Match_Normalized("", "*?"));
  EXPECT_TRUE(Match_Normalized("x", "*?"));
  EXPECT_TRUE(Match_Normalized("abc", "a**c"));
}

}  // namespace
