/*
 * Checks the text form of the manifest in both directions, and the UTC times inside it. Header and
 * File_Line build valid texts, which the tests extend or spoil, and Parsed reads those that must
 * be accepted. The reader has to take header records in a fixed order followed by file records,
 * and to refuse anything else with a message, leaving the caller's manifest alone. One test
 * compares the writer's output with the exact text and reads it back.
 */
#include "trust/manifest.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/text.h"

namespace {

const std::string Sha_A = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Both digests must stay correct, since WriterAndReaderAgree compares them with computed ones.
// This one is the SHA-256 of "abc", in upper case to show that the reader accepts both cases.
const std::string Sha_B = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";

const std::string Header =
    "norvane-manifest 1\nversion 42\nexpires 2027-01-19T00:00:00Z\nlist 1873 " + Sha_A +
    " kavrel32.lst\n";

Manifest Parsed(const std::string& text) {
  Manifest manifest;
  std::string error;
  // Does not stop the test: after a failure it goes on with whatever the manifest holds.
  EXPECT_EQ(Parse_Manifest(text, manifest, error), 0) << error;
  return manifest;
}

std::string File_Line(const std::string& name) {
  return "file 5 0000ABCD " + Sha_A + " " + name + "\n";
}

}  // namespace

TEST(Manifest, ReadsTheRecords) {
  // The CRC mixes upper and lower case. In the second record the first blank after the digest
  // separates and the second belongs to the name, as does the one at the end.
  const Manifest manifest = Parsed(Header + "file 1048576 1a2B3C4D " + Sha_B + " engine.dll\n" +
                                   "file 0 00000000 " + Sha_A + "  name with blanks \xC3\xA9 \n");
  EXPECT_EQ(manifest.version, 42u);
  EXPECT_EQ(manifest.expires, 1800316800);
  EXPECT_EQ(manifest.list_size, 1873u);
  EXPECT_EQ(Sha256_Hex(manifest.list_sha256), Sha_A);
  ASSERT_EQ(manifest.files.size(), 2u);
  EXPECT_EQ(manifest.files[0].name, "engine.dll");
  EXPECT_EQ(manifest.files[0].size, 1048576u);
  EXPECT_EQ(manifest.files[0].crc, 0x1A2B3C4Du);
  EXPECT_EQ(Sha256_Hex(manifest.files[0].sha256), Lower_Ascii(Sha_B));
  // The name is the rest of the line, blanks included.
  EXPECT_EQ(manifest.files[1].name, " name with blanks \xC3\xA9 ");
  EXPECT_EQ(manifest.files[1].size, 0u);

  // A set without files is a set.
  EXPECT_TRUE(Parsed(Header).files.empty());
}

TEST(Manifest, FindsRecordsByExactNameInAnyOrder) {
  // The names are out of order and two differ in case alone, so a search that relies on the order
  // in the text, or folds case, fails here.
  const Manifest manifest = Parsed(Header + File_Line("zeta.vdb") + File_Line("Alpha.dll") +
                                   File_Line("alpha.dll") + File_Line("m"));
  for (const char* name : {"zeta.vdb", "Alpha.dll", "alpha.dll", "m"}) {
    const Manifest_File* found = manifest.Find(name);
    ASSERT_NE(found, nullptr) << name;
    EXPECT_EQ(found->name, name);
  }
  for (const char* name : {"ALPHA.DLL", "alpha.dl", "", "zeta.vdb "}) {
    EXPECT_EQ(manifest.Find(name), nullptr) << name;
  }
}

TEST(Manifest, RefusesWhatIsMalformedNamingTheLine) {
  const std::string list = "list 1873 " + Sha_A + " kavrel32.lst\n";
  const std::string top = "norvane-manifest 1\nversion 42\nexpires 2027-01-19T00:00:00Z\n";
  struct Case {
    std::string text;
    const char* error;
  };
  // Numbers must be in their plainest form: 042, -1 and a trailing blank are refused, and so is
  // 18446744073709551616, which is 2^64 and one too large. A CRC has exactly eight digits and a
  // digest 64. A file record without the blank after its digest is malformed, while one with the
  // blank and nothing behind it has a refused name. The CR in "crlf\r" is not stripped but counts
  // as part of the name. The error for a repeated name gives no line.
  const Case cases[] = {
      {"", "line 1: header records missing"},
      {top, "line 4: header records missing"},
      {"norvane-manifest 2\n", "line 1: not a manifest of format 1"},
      {"norvane-manifest 1 \n", "line 1: not a manifest of format 1"},
      {"version 42\n", "line 1: not a manifest of format 1"},
      {Header.substr(0, Header.size() - 1), "line 4: no line feed at its end"},
      {Header + "\n", "line 5: empty line"},
      {Header + "\r\n", "line 5: unknown record"},
      {"norvane-manifest 1\nversion 042\n", "line 2: bad version record"},
      {"norvane-manifest 1\nversion -1\n", "line 2: bad version record"},
      {"norvane-manifest 1\nversion 18446744073709551616\n", "line 2: bad version record"},
      {"norvane-manifest 1\nversion 42 \n", "line 2: bad version record"},
      {"norvane-manifest 1\nversion  42\n", "line 2: bad version record"},
      {"norvane-manifest 1\nexpires 2027-01-19T00:00:00Z\n", "line 2: bad version record"},
      {"norvane-manifest 1\nversion 42\nexpires 2027-02-29T00:00:00Z\n",
       "line 3: bad expires record"},
      {"norvane-manifest 1\nversion 42\nexpires 2027-01-19 00:00:00Z\n",
       "line 3: bad expires record"},
      {"norvane-manifest 1\nversion 42\nexpires 2027-01-19T00:00:00\n",
       "line 3: bad expires record"},
      {top + "list 1873 " + Sha_A + " other.lst\n", "line 4: bad list record"},
      {top + "list 1873 " + Sha_A.substr(1) + " kavrel32.lst\n", "line 4: bad list record"},
      {top + "file 5 0000ABCD " + Sha_A + " a\n", "line 4: bad list record"},
      {Header + list, "line 5: unknown record"},
      {Header + "version 43\n", "line 5: unknown record"},
      {Header + "File 5 0000ABCD " + Sha_A + " a\n", "line 5: unknown record"},
      {Header + "file 5 ABCD " + Sha_A + " a\n", "line 5: bad file record"},
      {Header + "file 5 0000ABCDE " + Sha_A + " a\n", "line 5: bad file record"},
      {Header + "file 5 0000ABCG " + Sha_A + " a\n", "line 5: bad file record"},
      {Header + "file 05 0000ABCD " + Sha_A + " a\n", "line 5: bad file record"},
      {Header + "file 5 0000ABCD " + Sha_A + "\n", "line 5: bad file record"},
      {Header + "file 5 0000ABCD " + Sha_A + " \n", "line 5: file name refused"},
      {Header + File_Line("a,b"), "line 5: file name refused"},
      {Header + File_Line("sub/a"), "line 5: file name refused"},
      {Header + File_Line("..\\a"), "line 5: file name refused"},
      {Header + File_Line("c:a"), "line 5: file name refused"},
      {Header + File_Line(".."), "line 5: file name refused"},
      {Header + File_Line("tab\there"), "line 5: file name refused"},
      {Header + File_Line("crlf\r"), "line 5: file name refused"},
      {Header + File_Line("a") + File_Line("b") + File_Line("a"), "two file records of one name"},
  };
  for (const Case& c : cases) {
    Manifest manifest;
    // A marker value: a failed parse must not write to the caller's manifest, not even the records
    // it read before the error.
    manifest.version = 9;
    std::string error;
    EXPECT_EQ(Parse_Manifest(c.text, manifest, error), -1) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
    EXPECT_EQ(manifest.version, 9u);
  }
}

TEST(Manifest, WriterAndReaderAgree) {
  Manifest manifest;
  // The largest 64-bit value, one below the number refused above.
  manifest.version = 18446744073709551615ull;
  // The last second of the year 9999, the latest that a four-digit year can express.
  manifest.expires = 253402300799;
  manifest.list_size = 0;
  manifest.list_sha256 = Sha256_Of("");
  manifest.files.push_back({"b.vdb", 3, 0xDEADBEEF, Sha256_Of("abc")});
  // Sorts before "b.vdb" but is added after it, so the expected text shows that the writer keeps
  // the given order.
  manifest.files.push_back({"a b", 0, 0, Sha256_Of("")});
  const std::string text = Write_Manifest(manifest);
  // The writer has one form: CRCs as eight upper-case digits with leading zeros, digests in lower
  // case.
  EXPECT_EQ(text,
            "norvane-manifest 1\nversion 18446744073709551615\nexpires 9999-12-31T23:59:59Z\n"
            "list 0 " +
                Sha_A +
                " kavrel32.lst\n"
                "file 3 DEADBEEF " +
                Lower_Ascii(Sha_B) +
                " b.vdb\n"
                "file 0 00000000 " +
                Sha_A + " a b\n");
  const Manifest read = Parsed(text);
  EXPECT_EQ(read.version, manifest.version);
  EXPECT_EQ(read.expires, manifest.expires);
  ASSERT_EQ(read.files.size(), 2u);
  EXPECT_EQ(read.files[0].crc, 0xDEADBEEFu);
  EXPECT_EQ(read.files[0].sha256, manifest.files[0].sha256);
  EXPECT_EQ(read.files[1].name, "a b");
}

TEST(Utc_Time, ReadsOnlyRealTimesInTheOneForm) {
  int64_t when = 0;
  ASSERT_TRUE(Parse_Utc_Time("2028-02-29T23:59:59Z", when));
  // Formatting the result again checks the value without a second calendar calculation in the
  // test.
  EXPECT_EQ(Format_Utc_Time(when), "2028-02-29T23:59:59Z");
  ASSERT_TRUE(Parse_Utc_Time("1970-01-01T00:00:00Z", when));
  EXPECT_EQ(when, 0);
  // Before 1970 the count of seconds is negative, and the year needs its leading zero when
  // written.
  ASSERT_TRUE(Parse_Utc_Time("0733-01-19T00:00:00Z", when));
  EXPECT_EQ(Format_Utc_Time(when), "0733-01-19T00:00:00Z");
  // Beside dates and hours that do not exist, this refuses second 60, a one-digit month, a numeric
  // offset and lower-case letters.
  for (const char* bad : {"2027-02-29T00:00:00Z", "2027-13-01T00:00:00Z", "2027-01-19T24:00:00Z",
                          "2027-01-19T00:60:00Z", "2027-01-19T00:00:60Z", "2027-1-19T00:00:00Z",
                          "2027-01-19T00:00:00+00:00", "2027-01-19t00:00:00z", ""}) {
    int64_t untouched = 5;
    EXPECT_FALSE(Parse_Utc_Time(bad, untouched)) << bad;
    // On failure the output keeps the value it had.
    EXPECT_EQ(untouched, 5);
  }
}
