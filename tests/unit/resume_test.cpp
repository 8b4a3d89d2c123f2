/*
 * Checks the functions that let a broken download go on from the bytes already on disk. A note
 * about the partly fetched file is written as text and parsed back, and a version is tested for
 * whether it can prove the file unchanged. Further tests take the server's side: the value sent as
 * a condition, the parsed content range, and the verdict on status, first byte and total. Sample()
 * builds the valid note that the note tests start from and then alter. A size, first byte, total
 * or modification time of -1 stands for unknown.
 */
#include "transfer/resume.h"

#include <gtest/gtest.h>

#include <string>

#include "transfer/curl_stream.h"
#include "transfer/http_source.h"

namespace {
Resume_Note Sample() {
  Resume_Note note;
  // The case below that cuts the list out counts on this length: 5 characters for "list " and 64
  // for the value.
  note.list = std::string(64, 'a');
  note.version.size = 300000;
  note.version.etag = "\"6b2a-493e0\"";
  note.version.last_modified = "Wed, 03 Mar 2004 10:20:30 GMT";
  note.version.modified = -1;
  return note;
}
}  // namespace

TEST(Resume_Note, ReadsBackWhatItWrites) {
  Resume_Note note = Sample();
  Resume_Note read;
  ASSERT_TRUE(Parse_Resume_Note(Format_Resume_Note(note), read));
  EXPECT_EQ(read.list, note.list);
  EXPECT_EQ(read.version.size, 300000);
  EXPECT_EQ(read.version.etag, note.version.etag);
  EXPECT_EQ(read.version.last_modified, note.version.last_modified);
  EXPECT_EQ(read.version.modified, -1);
  EXPECT_TRUE(read.version.ranges);

  // The second round swaps which fields are set. It parses into the same object, so the empty etag
  // must overwrite the one left there by the first round.
  note.version.etag.clear();
  note.version.modified = 1078309230;
  note.version.ranges = false;
  ASSERT_TRUE(Parse_Resume_Note(Format_Resume_Note(note), read));
  EXPECT_EQ(read.version.etag, "");
  EXPECT_EQ(read.version.modified, 1078309230);
  EXPECT_FALSE(read.version.ranges);
}

TEST(Resume_Note, AnythingElseIsNoNote) {
  const std::string good = Format_Resume_Note(Sample());
  Resume_Note read;
  const std::string cases[] = {
      "",
      good.substr(0, good.size() - 1),          // no final line end
      good + "extra 1\n",                        // more than it wrote
      "norvane-resume 2" + good.substr(16),      // another form
      [&] {
        // A leading zero keeps the number at 300000, yet the text is refused: a note must be
        // spelled as the writer spells it, not merely mean the same.
        std::string text = good;
        text.replace(text.find("size 300000"), 11, "size 0300000");
        return text;
      }(),
      [&] {
        std::string text = good;
        text.replace(text.find("ranges 1"), 8, "ranges 2");
        return text;
      }(),
      [&] {
        std::string text = good;
        text.replace(text.find("list "), 5 + 64, "list ");
        return text;
      }(),
  };
  for (const std::string& text : cases) EXPECT_FALSE(Parse_Resume_Note(text, read)) << text;
  // Texts that cannot be read back are not written.
  Resume_Note broken = Sample();
  // Written out as it is, this etag would break its line and put a second "size 1" into the note.
  // The formatter answers with an empty string, which the parser in turn refuses.
  broken.version.etag = "\"a\nsize 1\"";
  EXPECT_EQ(Format_Resume_Note(broken), "");
}

TEST(Resume_Note, OnlyAVersionThatCanBeCheckedAgainProvesTheFile) {
  File_Version version;
  EXPECT_FALSE(Can_Prove(version));
  version.etag = "\"x\"";
  EXPECT_TRUE(Can_Prove(version));
  // Even a strong etag proves nothing once the server is known not to serve ranges. The field
  // starts out true, as the check above shows.
  version.ranges = false;
  EXPECT_FALSE(Can_Prove(version));
  File_Version dated;
  dated.last_modified = "Wed, 03 Mar 2004 10:20:30 GMT";
  EXPECT_TRUE(Can_Prove(dated));
  File_Version sized;
  sized.size = 10;
  EXPECT_FALSE(Can_Prove(sized));
  // A size alone could fit a changed file of equal length; together with a modification time it is
  // enough.
  sized.modified = 5;
  EXPECT_TRUE(Can_Prove(sized));
}

TEST(Judge_Continuation, AcceptsOnlyAPartThatStartsWhereTheFileEnds) {
  Continuation from;
  from.offset = 1000;
  from.version.size = 5000;
  struct Case {
    long status;
    int64_t first;
    int64_t total;
    Range_Answer answer;
  };
  // With 1000 bytes on disk the next one needed has offset 1000. A part from 999 would overlap,
  // one from 0 would start over, and a total of 6000 instead of 5000 means another file.
  const Case cases[] = {
      {206, 1000, 5000, RANGE_CONTINUED}, {206, 999, 5000, RANGE_MISFIT},
      {206, 0, 5000, RANGE_MISFIT},       {206, 1000, 6000, RANGE_MISFIT},
      {206, -1, -1, RANGE_MISFIT},        {200, -1, -1, RANGE_WHOLE},
      {416, -1, -1, RANGE_MISFIT},        {404, -1, -1, RANGE_OTHER},
      {503, -1, -1, RANGE_OTHER},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Judge_Continuation(c.status, c.first, c.total, from), c.answer) << c.status;
  }
  // A 416 while the bytes on disk are the whole file: nothing is missing.
  from.offset = 5000;
  EXPECT_EQ(Judge_Continuation(416, -1, -1, from), RANGE_COMPLETE);
  // Without a known size any total goes.
  from.offset = 1000;
  from.version.size = -1;
  EXPECT_EQ(Judge_Continuation(206, 1000, 7000, from), RANGE_CONTINUED);
}

TEST(Parse_Content_Range, ReadsTheFirstByteAndTheWholeSize) {
  int64_t first = -1;
  int64_t total = -1;
  ASSERT_TRUE(Parse_Content_Range("bytes 100-299/300", first, total));
  EXPECT_EQ(first, 100);
  EXPECT_EQ(total, 300);
  // Positions count from 0, so a file of 300 bytes ends at 299 and "100-300/300" reaches one too
  // far. "300-299" runs backwards, and an unknown total is refused as well.
  for (const char* bad : {"bytes */300", "bytes 100-299/*", "bytes 300-299/300",
                          "bytes 100-300/300", "items 1-2/3", "bytes 1-2", "bytes -2/3"}) {
    EXPECT_FALSE(Parse_Content_Range(bad, first, total)) << bad;
  }
}

TEST(If_Range_Of, TakesTheStrongETagElseTheDate) {
  File_Version version;
  version.last_modified = "Wed, 03 Mar 2004 10:20:30 GMT";
  EXPECT_EQ(If_Range_Of(version), version.last_modified);
  version.etag = "\"abc\"";
  EXPECT_EQ(If_Range_Of(version), "\"abc\"");
  // Without ranges there is no condition to send, whatever etag and date are known.
  version.ranges = false;
  EXPECT_EQ(If_Range_Of(version), "");
}
