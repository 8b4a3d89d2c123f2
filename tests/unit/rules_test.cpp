/*
 * Checks how the ordered list of file rules is built and searched. Without extended rules the list
 * comes from the options: excluded extensions first, then a fixed tail. With them it comes from
 * numbered groups in the settings file, picked by signed items such as "+1". Both ways end in a
 * "*" rule that catches the remaining names, and Find_Rule takes the first match, so order
 * decides. In a mode, 1 adds new files, 2 updates present ones, 3 does both and 0 leaves them
 * alone; a size of -1 sets no limit.
 */
#include "select/rules.h"

#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>

#include "test_dir.h"

// Found by the test printer through the type's namespace; static, so it clashes with no other
// test's printer.
static void PrintTo(const Rule& rule, std::ostream* out) {
  *out << "{\"" << rule.mask << "\", " << rule.mode << ", " << rule.max_size
       << (rule.excluded ? ", excluded}" : "}");
}

namespace {

const std::string RULES_ERROR = "Error: unknow symbol in parameter ExtendedRules\n";

// Gives the expected rules that follow the exclusions. Only the text and base masks and the
// closing "*" depend on the options; the program file masks stay at 0.
Rule_List Default_Tail(int32_t base_mode, int32_t other_mode) {
  return {{"*.txt", base_mode, -1}, {"*.vdb", base_mode, -1}, {"*.exe", 0, -1},
          {"*.dll", 0, -1},         {"*.vxd", 0, -1},         {"*.sys", 0, -1},
          {"*.cpl", 0, -1},         {"*", other_mode, -1}};
}

// A rule that ExcludeExtensions made.
Rule Excluded(const char* mask) {
  return {.mask = mask, .mode = 0, .max_size = -1, .excluded = true};
}

Rule_List Joined(Rule_List head, const Rule_List& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

struct Built {
  int code = 0;
  std::string output;
  Rule_List rules;
};

// Writes the settings, builds the list and hands back code, console text and rules together, so
// that a test can compare all three. No log is attached.
Built Build(const Run_Options& options, const std::string& settings = "") {
  Test_Dir dir;
  dir.Write("Norvane.ini", settings);
  std::ostringstream console;
  Dual_Output out(&console, nullptr);
  Built built;
  built.code = Build_Rule_List(options, dir.Path() + "\\Norvane.ini", out, built.rules);
  built.output = console.str();
  return built;
}

Built Build_Extended(const std::string& settings) {
  Run_Options options;
  options.EnableExtendedRules = true;
  return Build(options, settings);
}

TEST(Build_Rule_List, DefaultRulesFollowTheOptions) {
  const struct {
    bool add_only, update_other, download_new_other;
    int32_t base_mode, other_mode;
  } cases[] = {
      {false, false, false, 3, 0}, {true, false, false, 1, 0}, {false, true, false, 3, 2},
      {false, false, true, 3, 1},  {true, true, true, 1, 3},
  };
  for (const auto& c : cases) {
    Run_Options options;
    options.AddOnly = c.add_only;
    options.UpdateOther = c.update_other;
    options.DownloadNewOther = c.download_new_other;
    // The settings file plays no part without extended rules.
    Built built = Build(options, "[General]\nExtendedRules=junk\n");
    EXPECT_EQ(built.code, 0);
    EXPECT_EQ(built.output, "");
    EXPECT_EQ(built.rules, Default_Tail(c.base_mode, c.other_mode));
  }
}

// The text is cut by length alone, and a comma or blank is a character like the others. "exe,dll"
// therefore gives "exe", ",dl" and "l", and a last piece shorter than three is kept.
TEST(Build_Rule_List, ExclusionsAreCutIntoPiecesOfThreeAndComeFirst) {
  const struct {
    const char* excluded;
    Rule_List head;
  } cases[] = {
      {"", {}},
      {"dllvdb", {Excluded("*.dll"), Excluded("*.vdb")}},
      {"exe,dll", {Excluded("*.exe"), Excluded("*.,dl"), Excluded("*.l")}},
      {"ab", {Excluded("*.ab")}},
      {"TXT", {Excluded("*.TXT")}},
      {" a b", {Excluded("*. a "), Excluded("*.b")}},
  };
  for (const auto& c : cases) {
    Run_Options options;
    options.ExcludeExtensions = c.excluded;
    EXPECT_EQ(Build(options).rules, Joined(c.head, Default_Tail(3, 0))) << c.excluded;
  }
}

TEST(Build_Rule_List, ExcludedExtensionWinsOverTheLaterRules) {
  Run_Options options;
  options.ExcludeExtensions = "dllvdb";
  options.UpdateOther = true;
  options.DownloadNewOther = true;
  Built built = Build(options);
  // The tail would give *.vdb mode 3, but the excluded rule stands before it and is met first.
  EXPECT_EQ(Find_Rule("base.vdb", built.rules)->mode, 0);
  EXPECT_EQ(Find_Rule("readme.txt", built.rules)->mode, 3);
  EXPECT_EQ(Find_Rule("engine.dll", built.rules)->mode, 0);
  EXPECT_EQ(Find_Rule("engine.bin", built.rules)->mode, 3);
}

// Group3 is left out on purpose, for the item that names a group which does not exist. In Group2
// the mask "*.txt,-1" carries its own size and so escapes the group's 500.
const std::string GROUPS =
    "[Group1]\nMaxSize=-1\nmask1=*.exe\nmask2=*.dll\n"
    "[Group2]\nMaxSize=500\nmask1=*.vdb\nmask2=*.txt,-1\n"
    "[Group4]\nMaxSize=7\nmask1=*.bin\n";

TEST(Build_Rule_List, ExtendedRulesReadTheGroupsInOrder) {
  // The sign of an item sets the mode for each mask of its group: "-" gives 0, "+" 1, "=" 2 and
  // "*" 3.
  const Rule_List one_two = {
      {"*.exe", 0, -1}, {"*.dll", 0, -1}, {"*.vdb", 3, 500}, {"*.txt", 3, -1}, {"*", 0, -1}};
  const Rule_List add_update = {
      {"*.exe", 1, -1}, {"*.dll", 1, -1}, {"*.vdb", 2, 500}, {"*.txt", 2, -1}, {"*", 0, -1}};
  const struct {
    const char* items;
    Rule_List expected;
  } cases[] = {
      {"", {{"*", 0, -1}}},
      {"-1, *2", one_two},
      {"-1 *2", one_two},
      {"  -1,*2,  ", one_two},
      {"+1,,=2", add_update},
      {"+1 =2", add_update},
      {"+ 4", {{"*.bin", 1, 7}, {"*", 0, -1}}},
      {"*4 *4", {{"*.bin", 3, 7}, {"*.bin", 3, 7}, {"*", 0, -1}}},
      {"+3 +4", {{"*.bin", 1, 7}, {"*", 0, -1}}},
      {"-0004", {{"*.bin", 0, 7}, {"*", 0, -1}}},
  };
  // Blanks and commas both separate items, and several in a row count as one gap. "*4 *4" adds the
  // group twice, as repeats are not removed, while "+3" adds nothing and raises no error because
  // there is no Group3.
  for (const auto& c : cases) {
    Built built =
        Build_Extended("[General]\nExtendedRules=" + std::string(c.items) + "\n" + GROUPS);
    EXPECT_EQ(built.code, 0) << c.items;
    EXPECT_EQ(built.output, "") << c.items;
    EXPECT_EQ(built.rules, c.expected) << c.items;
  }
  // A missing ExtendedRules key counts as an empty one: only the closing rule is left, and it
  // takes no file.
  EXPECT_EQ(Build_Extended(GROUPS).rules, (Rule_List{{"*", 0, -1}}));
}

TEST(Build_Rule_List, ExtendedRulesIgnoreTheDefaultOptions) {
  Run_Options options;
  options.EnableExtendedRules = true;
  // With extended rules on, none of these four options leaves a trace in the list.
  options.ExcludeExtensions = "exe";
  options.AddOnly = true;
  options.UpdateOther = true;
  options.DownloadNewOther = true;
  EXPECT_EQ(Build(options, "[General]\nExtendedRules=+4\n" + GROUPS).rules,
            (Rule_List{{"*.bin", 1, 7}, {"*", 0, -1}}));
}

TEST(Build_Rule_List, MalformedItemEndsWithCode10) {
  // One bad item spoils the whole value, even after good ones as in "*1 ?2". A number needs a sign
  // before it and a blank, a comma or the end after it, and one too large is refused rather than
  // wrapped.
  for (const char* items : {"+4x", "4", "+", "*1 ?2", "+1 -", "+-1", "+99999999999", "=2,x3"}) {
    Built built = Build_Extended("[General]\nExtendedRules=" + std::string(items) + "\n" + GROUPS);
    EXPECT_EQ(built.code, 10) << items;
    EXPECT_EQ(built.output, RULES_ERROR) << items;
  }
}

// A result of -1 means the group could not be read to its end, but masks taken before the bad one
// stay in the list, as "bad size drops the rest" shows. Mode 2 appears throughout because the
// calls pass MODE_UPDATE.
TEST(Read_Rule_Group, SizesAndMasks) {
  const struct {
    const char* what;
    std::string group;
    int result;
    Rule_List expected;
  } cases[] = {
      {"gap ends the group", "MaxSize=-1\nmask1=*.a\nmask3=*.c\n", 0, {{"*.a", 2, -1}}},
      {"size with words after it", "MaxSize=700 bytes\nmask1=*.a\n", 0, {{"*.a", 2, 700}}},
      {"blank after the sign", "MaxSize=- 5\nmask1=*.a\n", -1, {}},
      {"no MaxSize", "mask1=*.a\n", -1, {}},
      {"empty MaxSize", "MaxSize=\nmask1=*.a\n", -1, {}},
      {"MaxSize not a number", "MaxSize=1e6\nmask1=*.a\n", -1, {}},
      {"blank before the comma stays",
       "MaxSize=5\nmask1=*.exe , 100\nmask2=*.b\n",
       0,
       {{"*.exe ", 2, 100}, {"*.b", 2, 5}}},
      {"bad size drops the rest",
       "MaxSize=5\nmask1=*.a\nmask2=*.b,x\nmask3=*.c\n",
       -1,
       {{"*.a", 2, 5}}},
      {"comma only", "MaxSize=5\nmask1=*.a\nmask2=,9\nmask3=*.c\n", 0, {{"*.a", 2, 5}}},
      {"first comma splits", "MaxSize=5\nmask1=*.a,1,2\n", -1, {}},
      {"zero and negative sizes",
       "MaxSize=0\nmask1=*.a\nmask2=*.b,-2\n",
       0,
       {{"*.a", 2, 0}, {"*.b", 2, -2}}},
      {"masks kept as written",
       "MaxSize=-1\nmask1= *.EXE \nmask2=a b\n",
       0,
       {{"*.EXE", 2, -1}, {"a b", 2, -1}}},
  };
  Test_Dir dir;
  std::string path = dir.Path() + "\\Norvane.ini";
  for (const auto& c : cases) {
    // Group8 follows directly, so its "*.z" would show up in the list if reading ran past the end
    // of Group7.
    dir.Write("Norvane.ini", "[Group7]\n" + c.group + "[Group8]\nMaxSize=1\nmask1=*.z\n");
    Rule_List rules;
    EXPECT_EQ(Read_Rule_Group(path, rules, 7, MODE_UPDATE), c.result) << c.what;
    EXPECT_EQ(rules, c.expected) << c.what;
  }
  Rule_List rules;
  // An absent group gives -1 here, yet the list builder lets that pass: "+3 +4" above still ends
  // with code 0.
  EXPECT_EQ(Read_Rule_Group(path, rules, 9, MODE_ADD), -1);
  EXPECT_TRUE(rules.empty());
}

// The result is the position after the last digit, counted from the start of the text and not from
// `start`: "x,12" read from 2 gives 4. Values wrap at 32 bits, so 4294967297 becomes 1 and
// 99999999999 becomes 1215752191. Only a blank or the end may follow the digits.
TEST(Parse_Signed, ReadsAnOptionallySignedNumberThatWraps) {
  const struct {
    const char* text;
    int start;
    int expected;
    int32_t value;
  } cases[] = {
      {"700 bytes", 0, 3, 700},
      {"  -5", 0, 4, -5},
      {"+5\t", 0, 2, 5},
      {"0", 0, 1, 0},
      {"-0", 0, 2, 0},
      {"x,12", 2, 4, 12},
      {"-2147483648", 0, 11, INT32_MIN},
      {"2147483647", 0, 10, 2147483647},
      {"2147483648", 0, 10, INT32_MIN},
      {"4294967297", 0, 10, 1},
      {"-4294967295", 0, 11, 1},
      {"99999999999", 0, 11, 1215752191},
      {"- 5", 0, -1, 99},
      {"-", 0, -1, 99},
      {"", 0, -1, 99},
      {"  ", 0, -1, 99},
      {"1e6", 0, -1, 99},
      {"+-1", 0, -1, 99},
      {"5,", 0, -1, 99},
  };
  for (const auto& c : cases) {
    // No case yields 99 as a number, so finding it afterwards proves that a failed parse leaves
    // the value untouched.
    int32_t value = 99;
    EXPECT_EQ(Parse_Signed(c.text, c.start, value), c.expected) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

TEST(Find_Rule, TakesTheFirstRuleThatMatches) {
  // "readme.txt" fits all three masks and gets the first. "READ*" matching a lower-case name shows
  // that case plays no part.
  const Rule_List rules = {{"*.txt", 1, -1}, {"READ*", 2, -1}, {"*", 0, -1}};
  EXPECT_EQ(Find_Rule("readme.txt", rules), &rules[0]);
  EXPECT_EQ(Find_Rule("readme.doc", rules), &rules[1]);
  EXPECT_EQ(Find_Rule("other", rules), &rules[2]);
  // The result points into the list passed in. These lists are temporaries, so the pointer may
  // only be compared with null here, not followed.
  EXPECT_EQ(Find_Rule("other", Rule_List{{"*.txt", 1, -1}}), nullptr);
  EXPECT_EQ(Find_Rule("x", Rule_List{}), nullptr);
}

}  // namespace
