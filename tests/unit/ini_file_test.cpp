/*
 * Checks the two ways of reading an ini file: looking up one value by section and key, and listing
 * its lines with their kind and number. Each test writes a file into a temporary directory and
 * reads it back from there. The lookup gives an empty string for whatever it cannot find, and cuts
 * values to 299 characters. The last test holds the listing against the lookup, so that both read
 * the same text alike.
 */
#include "platform/ini_file.h"

#include <gtest/gtest.h>

#include <string>

#include "test_dir.h"

namespace {

// One lookup: the file's content, the section and key asked for, and the value they must give. The
// content is a std::string because one case carries a NUL byte, which would end a plain C string.
struct Ini_Case {
  // Printed when the case fails, as all cases share one loop.
  const char* what;
  std::string content;
  const char* section;
  const char* key;
  std::string expected;
};

std::string Repeat(char c, size_t count) { return std::string(count, c); }

TEST(Get_Private_Profile_String, ReadsValuesAsTheInitialisationFileReaderDoes) {
  // The rules build on each other. The first section of a matching name is the only one searched,
  // so a key in a later section of the same name is not found. In it the first matching key wins,
  // even with an empty value: "A=" before "A=late" gives nothing. One pair of equal quotes is
  // dropped before the cut, so 400 characters in quotes still give 299 of them and not a quote
  // with 298.
  const Ini_Case cases[] = {
      {"plain", "[General]\nPrintSize=1\n", "General", "PrintSize", "1"},
      {"CR LF line ends", "[General]\r\nA=1\r\nB=two\r\n", "General", "B", "two"},
      {"UTF-8 BOM", "\xEF\xBB\xBF[General]\nA=1\n", "General", "A", "1"},
      {"BOM-like bytes later are text",
       "[General]\n\xEF\xBB\xBF"
       "A=1\n",
       "General", "A", ""},
      {"last line without line end", "[General]\nA=last", "General", "A", "last"},
      {"section name case", "[gEnErAl]\nA=1\n", "GENERAL", "A", "1"},
      {"key name case", "[General]\nprintsize=1\n", "General", "PRINTSIZE", "1"},
      {"blanks and tabs around", "  [General]\n \t A \t= \t v a l \t \n", "General", "A", "v a l"},
      {"first = splits", "[General]\nA = b=c\n", "General", "A", "b=c"},
      {"first key wins", "[General]\nA=first\nA=second\n", "General", "A", "first"},
      {"first section only", "[General]\nA=1\n[Other]\n[general]\nB=2\n", "General", "B", ""},
      {"key of another section", "[Other]\nA=1\n[General]\nB=2\n", "General", "A", ""},
      {"key before any section", "A=1\n[General]\n", "General", "A", ""},
      {"double quotes dropped", "[General]\nA=\" quoted \"\n", "General", "A", " quoted "},
      {"single quotes dropped", "[General]\nA='x'\n", "General", "A", "x"},
      {"one pair only", "[General]\nA=\"\"x\"\"\n", "General", "A", "\"x\""},
      {"mismatched quotes kept", "[General]\nA=\"x'\n", "General", "A", "\"x'"},
      {"lone quote kept", "[General]\nA=\"\n", "General", "A", "\""},
      {"empty quotes", "[General]\nA=\"\"\n", "General", "A", ""},
      {"comment line", "[General]\n;A=1\n  ; B=2\nC=3 ; not a comment\n", "General", "A", ""},
      {"text after a value is kept", "[General]\nC=3 ; not a comment\n", "General", "C",
       "3 ; not a comment"},
      {"line without =", "[General]\nA\nA=1\n", "General", "A", "1"},
      {"empty key", "[General]\n=v\n", "General", "", "v"},
      {"empty value", "[General]\nA=\nA=late\n", "General", "A", ""},
      {"text after ]", "[General] junk\nA=1\n", "General", "A", "1"},
      {"section without ]", "[General\nA=1\n", "General", "A", "1"},
      {"missing section", "[Other]\nA=1\n", "General", "A", ""},
      {"missing key", "[General]\nA=1\n", "General", "B", ""},
      {"empty file", "", "General", "A", ""},
      {"cut to 299", "[General]\nA=" + Repeat('v', 400) + "\n", "General", "A", Repeat('v', 299)},
      {"quotes go before the cut", "[General]\nA=\"" + Repeat('v', 400) + "\"\n", "General", "A",
       Repeat('v', 299)},
      {"299 exactly", "[General]\nA=" + Repeat('v', 299) + "\n", "General", "A", Repeat('v', 299)},
      {"NUL ends the value", std::string("[General]\nA=ab\0cd\n", 17), "General", "A", "ab"},
      {"lone CR is text", "[General]\nA=x\ry\n", "General", "A", "x\ry"},
  };
  Test_Dir dir;
  for (const Ini_Case& c : cases) {
    // Every case writes the same file name anew, so the lookup has to read the file afresh each
    // time.
    std::string path = dir.Write("Norvane.ini", c.content);
    EXPECT_EQ(Get_Private_Profile_String(c.section, c.key, path), c.expected) << c.what;
  }
}

TEST(Get_Private_Profile_String, TurnsBackslashesIntoSlashesAtTheFileSystem) {
  Test_Dir dir;
  dir.Write("Norvane.ini", "[General]\nA=1\n");
  // The directory and the name are joined with a backslash here, which is no separator on Linux,
  // so the lookup must turn it into a slash to find the file.
  EXPECT_EQ(Get_Private_Profile_String("General", "A", dir.Path() + "\\Norvane.ini"), "1");
}

TEST(Get_Private_Profile_String, MissingFileOrDirectoryReadsAsEmpty) {
  Test_Dir dir;
  EXPECT_EQ(Get_Private_Profile_String("General", "A", dir.Path() + "/none.ini"), "");
  // The path of a directory and an empty path are read like a missing file: as empty, without an
  // error.
  EXPECT_EQ(Get_Private_Profile_String("General", "A", dir.Path()), "");
  EXPECT_EQ(Get_Private_Profile_String("General", "A", ""), "");
}

TEST(Get_Private_Profile_String, LongLinesAreReadWithoutHarm) {
  Test_Dir dir;
  // About a million characters, used in turn as a line without "=", a value, a key and a section
  // name.
  const std::string mega = Repeat('x', 1 << 20);
  std::string path = dir.Write("Norvane.ini", "[General]\n" + mega + "\nB=" + mega + "\n" + mega +
                                                  "=1\n[" + mega + "]\nC=3\n");
  EXPECT_EQ(Get_Private_Profile_String("General", "B", path), Repeat('x', 299));
  // C stands below the section with the long name, which ends General, so it must not be found
  // there. The long key does stand in General with the value 1, yet asking for it gives an empty
  // string.
  EXPECT_EQ(Get_Private_Profile_String("General", "C", path), "");
  EXPECT_EQ(Get_Private_Profile_String("General", mega, path), "");
}

TEST(Get_Private_Profile_String, BinaryJunkIsReadWithoutHarm) {
  std::string junk;
  // A fixed start value makes the junk the same in every run, so a failure can be repeated. The
  // unsigned product wraps around by definition, and the top byte is taken because the low bits of
  // such a generator repeat quickly.
  uint32_t state = 12345;
  for (int i = 0; i < 200000; ++i) {
    state = state * 1103515245u + 12345u;
    junk += static_cast<char>(state >> 24);
  }
  Test_Dir dir;
  // The line end after the first junk puts the section header on a line of its own. The junk after
  // the key cannot change the answer, since the first match counts.
  std::string path = dir.Write("Norvane.ini", junk + "\n[General]\nA=1\n" + junk);
  EXPECT_EQ(Get_Private_Profile_String("General", "A", path), "1");
  // Whatever the junk holds, the answer stays within the limit.
  for (const char* key : {"", "A", "\x01", "\xff"}) {
    EXPECT_LE(Get_Private_Profile_String("\xff", key, path).size(), 299u);
  }
}

TEST(List_Profile, GivesEveryLineAsTheLookupReadsIt) {
  Test_Dir dir;
  // Mixes a byte order mark, both kinds of line end, an empty line, a repeated section, a header
  // without its bracket, an overlong value and an empty key.
  const std::string path = dir.Write(
      "Norvane.ini",
      "\xEF\xBB\xBF[General]\r\n ; a comment\r\nA = \"one ; two\" \r\n\r\nnot a key\n[general]\nA=2\n"
      "[Open\nB=" + std::string(400, 'x') + "\n=v");
  std::vector<Profile_Line> lines;
  ASSERT_TRUE(List_Profile(path, lines));
  struct Expected {
    Profile_Line_Kind kind;
    int number;
    const char* name;
    const char* value;
  } expected[] = {
      {PROFILE_SECTION, 1, "General", ""}, {PROFILE_COMMENT, 2, "", ""},
      {PROFILE_KEY, 3, "A", "one ; two"},  {PROFILE_OTHER, 5, "not a key", ""},
      {PROFILE_SECTION, 6, "general", ""}, {PROFILE_KEY, 7, "A", "2"},
      {PROFILE_SECTION, 8, "Open", ""},    {PROFILE_KEY, 9, "B", nullptr},
      {PROFILE_KEY, 10, "", "v"},
  };
  // Has to stop the test on a mismatch, because the loop uses one index for both lists.
  ASSERT_EQ(lines.size(), std::size(expected));
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i].kind, expected[i].kind);
    EXPECT_EQ(lines[i].number, expected[i].number);
    EXPECT_EQ(lines[i].name, expected[i].name);
    if (expected[i].value != nullptr) {
      EXPECT_EQ(lines[i].value, expected[i].value);
    }
  }
  // What the lookup gives for the same keys: the first occurrence in the first section.
  EXPECT_EQ(Get_Private_Profile_String("General", "A", path), lines[2].value);
  // Entry 7 is the key B with 400 characters: the listing cuts it to 299 as the lookup does, and
  // also marks it as cut.
  EXPECT_EQ(lines[7].value, Get_Private_Profile_String("Open", "B", path));
  EXPECT_TRUE(lines[7].value_cut);
  EXPECT_EQ(lines[7].value.size(), 299u);
  EXPECT_FALSE(lines[2].value_cut);
  // Unlike the lookup, the listing tells a missing file apart, by returning false.
  EXPECT_FALSE(List_Profile(dir.Path() + "/missing.ini", lines));
}

}  // namespace
