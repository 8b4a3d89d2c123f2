#include "listfile/list_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/local_file_error.h"
#include "test_dir.h"

namespace {

Entry_List Read_Text(const std::string& content) {
  Test_Dir dir;
  std::string path = dir.Write("kavrel32.lst", content);
  Entry_List entries;
  Read_List_File(path, dir.Path() + "\\", entries);
  return entries;
}

struct Expected {
  std::string name;
  uint32_t crc;
};

// ASSERT_EQ returns from this function alone, which has to be void for that, and the calling test
// goes on. It stops ahead of the loop, so a list that came out too short is not indexed past its
// end.
void Expect_Entries(const Entry_List& entries, const std::vector<Expected>& expected,
                    const std::string& context) {
  ASSERT_EQ(entries.size(), expected.size()) << context;
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(entries[i].name, expected[i].name) << context << ", entry " << i;
    EXPECT_EQ(entries[i].crc, expected[i].crc) << context << ", entry " << i;
    EXPECT_EQ(entries[i].state, ENTRY_LISTED) << context << ", entry " << i;
  }
}

}  // namespace

TEST(Read_List_File, ReadsEachKindOfLine) {
  struct Case {
    std::string line;
    std::vector<Expected> entries;
  };
  // Of these lines, those that begin with '+' or '=' and hold a comma give an entry. The first
  // comma splits the line: in "+engine.dll , 1a2b" the blank before it stays in the name, the one
  // after it goes. Upper-case digits count here although Hex_To_Number takes none, so the CRC text
  // must be lower-cased on the way.
  const Case cases[] = {
      {"+engine.dll,1A2B3C4D", {{"engine.dll", 0x1A2B3C4Du}}},
      {"=readme.txt, 0000ffff", {{"readme.txt", 0xFFFFu}}},
      {"+engine.dll , 1a2b", {{"engine.dll ", 0x1A2Bu}}},
      {"-old.dll,0", {}},
      {";engine.dll,1A2B3C4D", {}},
      {"+engine.dll", {}},
      {"", {}},
      // A comma at the end, or no hex digit at all: CRC 0, so the download is not checked.
      {"+engine.dll,", {{"engine.dll", 0}}},
      {"+engine.dll,xyz", {{"engine.dll", 0}}},
      // Blanks and tabs around the CRC text go; case of the name stays.
      {"=My Engine (2).DLL,\t FFFF \t", {{"My Engine (2).DLL", 0xFFFFu}}},
      // Commas after the first belong to the CRC text and repeat the digit before them.
      {"+a.dll,1,2", {{"a.dll", 0x112u}}},
      {"+,ff", {{"", 0xFFu}}},
      {",+a,ff", {}},
  };
  for (const Case& c : cases) {
    Expect_Entries(Read_Text(c.line + "\n"), c.entries, c.line);
  }
}

TEST(Read_List_File, KeepsLineOrderAndDuplicates) {
  // Six lines give four entries: the junk line and the '-' line drop out, and neither repeat of
  // a.dll is merged with the first.
  Entry_List entries = Read_Text(
      "+a.dll,1\n"
      "junk line\n"
      "=b.dll,2\n"
      "-c.dll,3\n"
      "+a.dll,1\n"
      "=a.dll,1\n");
  Expect_Entries(entries, {{"a.dll", 1}, {"b.dll", 2}, {"a.dll", 1}, {"a.dll", 1}}, "list");
}

TEST(Read_List_File, AppendsToWhatTheListHolds) {
  Test_Dir dir;
  std::string path = dir.Write("kavrel32.lst", "+b.dll,2\n");
  // The state differs from the ENTRY_LISTED of a newly read entry, so clearing or resetting the
  // list would show.
  Entry_List entries = {{"a.dll", 1, ENTRY_FETCHED}};
  Read_List_File(path, dir.Path() + "\\", entries);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].state, ENTRY_FETCHED);
  EXPECT_EQ(entries[1].name, "b.dll");
}

TEST(Read_List_File, CrLfAndLfGiveTheSameEntries) {
  // One-digit CRCs make a leftover CR visible: Hex_To_Number repeats the last digit for it, so
  // "a\r" would read as 0xAA.
  const std::vector<Expected> expected = {{"a.dll", 0xA}, {"b.dll", 0xB}, {"c.dll", 0xC}};
  const char* variants[] = {
      "+a.dll,a\n+b.dll,b\n+c.dll,c\n",
      "+a.dll,a\r\n+b.dll,b\r\n+c.dll,c\r\n",
      "+a.dll,a\r\n+b.dll,b\n+c.dll,c",  // mixed, last line without a line end
      "\n+a.dll,a\r\n\r\n+b.dll,b\n\n+c.dll,c\r\n\n",
  };
  for (const char* text : variants) Expect_Entries(Read_Text(text), expected, text);
}

TEST(Read_List_File, CarriageReturnInsideTheNameStays) {
  Expect_Entries(Read_Text("+a\rb,1\r\n"), {{"a\rb", 1}}, "inner CR");
}

TEST(Read_List_File, EmptyFileGivesNoEntries) {
  EXPECT_TRUE(Read_Text("").empty());
  EXPECT_TRUE(Read_Text("-a.dll,1\n;b.dll,2\n").empty());
}

namespace {
// Lines without a comma, which are no entries, filling `size` bytes.
std::string Filler(size_t size) {
  // Each full line is 1000 bytes with its LF, and the last one takes the rest: 2500 bytes become
  // two full lines and one of 499 'x' and an LF. `size` must be at least 1, or the subtraction
  // below wraps round.
  std::string text;
  while (text.size() + 1000 < size) text += std::string(999, 'x') + "\n";
  return text + std::string(size - text.size() - 1, 'x') + "\n";
}
}  // namespace

TEST(Read_List_File, LinesOfAnyLengthAcrossReadBlocks) {
  // The CR, the LF, or the whole line end falls on each power-of-two block size a reader
  // might use, and the longest line that can be an entry across each of them.
  const std::string longest(LIST_LINE_LIMIT - 6, 'n');  // "+" name ",ff" then CR LF
  // Five block sizes, from 16 KiB to 4 MiB in steps of four. The longest line has to fit into the
  // smallest of them, or the size passed to Filler would wrap.
  for (size_t block = 4096 * 4; block <= 4 * 1024 * 1024; block *= 4) {
    for (size_t shift : {0, 1, 2}) {
      for (const std::string& name : {std::string(200, 'n'), longest}) {
        // The 5 stands for "+", ",ff" and the CR, which puts the CR at offset block - shift - 1.
        // Shift 0 makes it the last byte of the block with the LF in the next; shift 1 ends the
        // block with the LF; shift 2 leaves the '+' of the b.dll line as the last byte.
        const std::string text = Filler(block - shift - name.size() - 5) + "+" + name +
                                 ",ff\r\n+b.dll,1\r\n";
        Expect_Entries(Read_Text(text), {{name, 0xFF}, {"b.dll", 1}},
                       "block " + std::to_string(block) + " shift " + std::to_string(shift));
      }
    }
  }
}

TEST(Read_List_File, ALineTooLongForAnEntryIsSkipped) {
  // Within one read block and across several, with and without a line end after it.
  for (size_t size : {LIST_LINE_LIMIT + 1, size_t{5} * 1024 * 1024}) {
    const std::string huge = "+" + std::string(size, 'n') + ",ff";
    // b.dll must still be found, so skipping ends at the next line feed and not at the end of the
    // file.
    Expect_Entries(Read_Text("+a.dll,1\n" + huge + "\n+b.dll,2\n"), {{"a.dll", 1}, {"b.dll", 2}},
                   std::to_string(size));
    Expect_Entries(Read_Text("+a.dll,1\n" + huge), {{"a.dll", 1}}, std::to_string(size));
  }
}

TEST(Read_List_File, ManyLinesAllRead) {
  constexpr int LINES = 200000;
  std::string text;
  std::vector<Expected> expected;
  char line[64];
  for (int i = 0; i < LINES; ++i) {
    // The product wraps modulo 2^32. As the factor is odd, different line numbers give different
    // CRCs, so entries that are swapped or lost cannot pass.
    auto crc = static_cast<uint32_t>(i) * 2654435761u;
    std::snprintf(line, sizeof line, "+file%06d.dll,%08X\r\n", i, crc);
    text += line;
    std::snprintf(line, sizeof line, "file%06d.dll", i);
    expected.push_back({line, crc});
  }
  Expect_Entries(Read_Text(text), expected, "many lines");
}

TEST(Read_List_File, UnreadableFileThrows) {
  Test_Dir dir;
  struct Case {
    std::string path;
    int error;
  };
  const Case cases[] = {
      {dir.Path() + "\\absent.lst", ENOENT},
      {dir.Path(), EISDIR},
  };
  for (const Case& c : cases) {
    Entry_List entries;
    try {
      // Both failures must be thrown with the path exactly as passed in, backslash included, and
      // must leave the list empty.
      Read_List_File(c.path, dir.Path() + "\\", entries);
      ADD_FAILURE() << c.path << ": no error";
    } catch (const Local_File_Error& error) {
      EXPECT_EQ(error.Path(), c.path);
      EXPECT_EQ(error.Error_Code(), c.error) << error.what();
    }
    EXPECT_TRUE(entries.empty());
  }
}

TEST(Hex_To_Number, RepeatsThePreviousDigitForOtherCharacters) {
  struct Case {
    std::string text;
    uint32_t number;
  };
  // Each character shifts in one digit, and a character that is no digit shifts in the previous
  // one again, which starts as 0. "1g2" gives 1, 1, 2 and so 0x112; "0xff" gives 0, 0, f, f. With
  // nine digits the first is shifted out of the 32 bits.
  const Case cases[] = {
      {"", 0},
      {"ff", 0xFF},
      {"0xff", 0xFF},
      {"1g2", 0x112},
      {"123456789", 0x23456789},
      {"ffffffff", 0xFFFFFFFFu},
      {"1a2b3c4d", 0x1A2B3C4Du},
      // Upper case is not a digit here: the caller lower-cases first.
      {"FF", 0},
      {"1F", 0x11},
      {"a,b", 0xAAB},
      {"1 ", 0x11},
      {" 1", 0x1},
      {"9\xff", 0x99},
      {"\x80-1", 0x1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex_To_Number(c.text), c.number) << '"' << c.text << '"';
  }
}

TEST(Is_Unsafe_Name, RejectsNamesThatCouldLeaveTheDirectory) {
  struct Case {
    std::string name;
    bool unsafe;
  };
  // Dots are refused when they are the whole name, so "a..b" and "..." pass. The bytes of
  // "caf\xc3\xa9" are negative where char is signed, and must not be taken for control characters.
  // The name with a NUL needs its length given, or the string would end at "nul", a harmless name.
  const Case cases[] = {
      {"engine.dll", false},
      {"My Engine (2).DLL", false},
      {".hidden", false},
      {"...", false},
      {"a..b", false},
      {"caf\xc3\xa9.txt", false},
      {"", true},
      {".", true},
      {"..", true},
      {"../engine.dll", true},
      {"sub/engine.dll", true},
      {"..\\engine.dll", true},
      {"c:engine.dll", true},
      {"tab\tname", true},
      {"line\nend", true},
      {"del\x7f", true},
      {"\x1f", true},
      {std::string("nul\0byte", 8), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Is_Unsafe_Name(c.name), c.unsafe) << Printable_Name(c.name);
  }
}

TEST(Printable_Name, ShowsControlCharactersAsQuestionMarks) {
  EXPECT_EQ(Printable_Name("engine.dll"), "engine.dll");
  // The dot after \x7f ends the hex escape; a 'c' there would be read as one more digit of it.
  // Each control byte becomes one question mark, so the length stays the same.
  EXPECT_EQ(Printable_Name("a\tb\x7f.c\r"), "a?b?.c?");
  EXPECT_EQ(Printable_Name(std::string("x\0y", 3)), "x?y");
  EXPECT_EQ(Printable_Name("caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_EQ(Printable_Name(""), "");
}
