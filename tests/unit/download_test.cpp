#include "transfer/download.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "file_size_limit.h"
#include "localfs/sha256.h"
#include "localfs/temp_dir.h"
#include "loopback_server.h"
#include "platform/local_file_error.h"
#include "test_dir.h"
#include "transfer/http_source.h"
#include "transfer/path_source.h"
#include "transfer_fixtures.h"

namespace {

// A stream that hands out fixed pieces, and may remove a file once it reports the end.
class Piece_Stream : public Source_File {
 public:
  explicit Piece_Stream(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  size_t Read(char* buffer, size_t max) override {
    ++reads_;
    if (next_ == pieces_.size()) {
      if (!remove_at_end_.empty()) unlink(remove_at_end_.c_str());
      return 0;
    }
    const std::string& piece = pieces_[next_++];
    EXPECT_LE(piece.size(), max);
    piece.copy(buffer, max);
    return std::min(piece.size(), max);
  }
  int64_t Length() override { return -1; }

  std::vector<std::string> pieces_;
  size_t next_ = 0;
  int reads_ = 0;
  std::string remove_at_end_;
};

// The console and the log of a run.
struct Sinks {
  std::ostringstream console;
  std::ostringstream log;
  Dual_Output out{&console, &log};
};

constexpr uint32_t CRC_OF_123456789 = 0xCBF43926;

// The run's temporary directory "t" inside a test's directory.
std::string Temp_Path(const Test_Dir& dir) { return dir.Path() + "\\t\\"; }
}  // namespace

TEST(Download_To_File, CopiesAPathFileInBlocksWithOneDotEach) {
  Test_Dir dir;
  std::string content = Put_File(dir.Path(), "/source", Pattern(2500));
  Path_Source source(dir.Path() + "\\");
  ASSERT_EQ(source.Open(dir.Path() + "\\source"), 0);
  Temp_Dir temp(Temp_Path(dir));
  Sinks sinks;
  EXPECT_EQ(Download_To_File(sinks.out, temp, "copy", source.Get_Stream(), 0), 0);
  EXPECT_EQ(sinks.console.str(), "...");
  EXPECT_EQ(sinks.log.str(), "...");
  EXPECT_EQ(Read_File(dir.Path() + "/t/copy"), content);
}

TEST(Download_To_File, WritesOneDotPerKilobyteBegunHoweverTheBytesArrive) {
  Test_Dir dir;
  Temp_Dir temp(Temp_Path(dir));
  const struct {
    std::vector<std::string> pieces;
    const char* dots;
  } cases[] = {
      {{}, ""},
      {{"a"}, "."},
      {{std::string(1024, 'b')}, "."},
      {{"a", std::string(1024, 'b'), "cc", "d"}, ".."},
      {{std::string(1000, 'a'), std::string(1000, 'b'), std::string(1000, 'c')}, "..."},
      {{std::string(3000, 'a')}, "..."},
      {{std::string(3072, 'a'), "b"}, "...."},
  };
  for (const auto& c : cases) {
    Piece_Stream stream(c.pieces);
    Sinks sinks;
    EXPECT_EQ(Download_To_File(sinks.out, temp, "x", &stream, 0), 0);
    EXPECT_EQ(sinks.console.str(), c.dots) << c.pieces.size();
    EXPECT_EQ(sinks.log.str(), c.dots);
    std::string all;
    for (const std::string& piece : c.pieces) all += piece;
    EXPECT_EQ(Read_File(dir.Path() + "/t/x"), all);
  }
}

TEST(Download_To_File, ChecksTheCrcOnlyWhenOneIsExpected) {
  Test_Dir dir;
  Temp_Dir temp(Temp_Path(dir));
  const struct {
    std::string content;
    uint32_t expected;
    int result;
  } cases[] = {
      {"123456789", CRC_OF_123456789, 0},
      {"123456780", CRC_OF_123456789, 1},
      {"123456780", 0, 0},
      {"", 0, 0},
      {"", CRC_OF_123456789, 1},
  };
  for (const auto& c : cases) {
    Piece_Stream stream(c.content.empty() ? std::vector<std::string>{}
                                          : std::vector<std::string>{c.content});
    Sinks sinks;
    EXPECT_EQ(Download_To_File(sinks.out, temp, "x", &stream, c.expected), c.result) << c.content;
    EXPECT_EQ(Read_File(dir.Path() + "/t/x"), c.content);
    EXPECT_EQ(sinks.console.str(), c.content.empty() ? "" : ".");
  }
}

TEST(Download_To_File, ChecksTheBytesAsTheyArriveNeverReadingTheCopyBack) {
  Test_Dir dir;
  Temp_Dir temp(Temp_Path(dir));
  // The copy is gone by the time a check could read it, and the check still judges the bytes.
  for (uint32_t expected : {0u, CRC_OF_123456789}) {
    Piece_Stream stream({"123456789"});
    stream.remove_at_end_ = dir.Path() + "/t/x";
    Sinks sinks;
    EXPECT_EQ(Download_To_File(sinks.out, temp, "x", &stream, expected), 0);
  }
}

TEST(Download_To_File, AnExpectedSizeAndSha256AreCheckedAndNoByteBeyondTheSizeIsTaken) {
  Test_Dir dir;
  Temp_Dir temp(Temp_Path(dir));
  const std::string good = "123456789";
  Download_Expect expect;
  expect.crc = CRC_OF_123456789;
  expect.size = 9;
  expect.sha256 = Sha256_Of(good);
  const struct {
    std::vector<std::string> pieces;
    int result;
    std::string kept;
    int reads;  // the download stops reading once the size is passed
  } cases[] = {
      {{"1234", "56789"}, DOWNLOAD_OK, good, 3},
      {{"12345678"}, DOWNLOAD_SIZE_MISMATCH, "12345678", 2},
      {{"123456789", "0"}, DOWNLOAD_SIZE_MISMATCH, good, 2},
      {{"1234567890", std::string(100000, 'x')}, DOWNLOAD_SIZE_MISMATCH, good, 1},
      {{"123456780"}, DOWNLOAD_CRC_MISMATCH, "123456780", 2},
  };
  for (const auto& c : cases) {
    Piece_Stream stream(c.pieces);
    Sinks sinks;
    EXPECT_EQ(Download_To_File(sinks.out, temp, "x", &stream, expect), c.result) << c.kept;
    EXPECT_EQ(Read_File(dir.Path() + "/t/x"), c.kept);
    EXPECT_EQ(stream.reads_, c.reads) << c.kept;
  }
  // Other bytes of the expected size: with the CRC-32 left unchecked, the SHA-256 tells.
  Download_Expect crc_only = expect;
  crc_only.sha256.reset();
  const std::string forged = "forged!!!";
  crc_only.crc = 0;
  expect.crc = 0;
  for (const auto& [e, result] : {std::pair{crc_only, DOWNLOAD_OK},
                                  std::pair{expect, DOWNLOAD_SHA256_MISMATCH}}) {
    Piece_Stream stream({forged});
    Sinks sinks;
    EXPECT_EQ(Download_To_File(sinks.out, temp, "x", &stream, e), result);
  }
}

TEST(Download_To_File, ANullStreamGivesMinusOneAndTouchesNoFile) {
  Test_Dir dir;
  Temp_Dir temp(Temp_Path(dir));
  Sinks sinks;
  EXPECT_EQ(Download_To_File(sinks.out, temp, "x", nullptr, 5), -1);
  EXPECT_NE(access((dir.Path() + "/t/x").c_str(), F_OK), 0);
  EXPECT_EQ(sinks.console.str(), "");
}

TEST(Download_To_File, WritesAFreshFileInsteadOfWhatStoodAtTheName) {
  Test_Dir dir;
  Temp_Dir temp(Temp_Path(dir));
  Put_File(dir.Path(), "/t/old", std::string(5000, 'o'));
  const std::string victim = dir.Write("victim", "someone else's");
  ASSERT_EQ(symlink(victim.c_str(), (dir.Path() + "/t/link").c_str()), 0);
  for (const char* name : {"old", "link"}) {
    Piece_Stream stream({"new"});
    Sinks sinks;
    EXPECT_EQ(Download_To_File(sinks.out, temp, name, &stream, 0), 0) << name;
    EXPECT_EQ(Read_File(dir.Path() + "/t/" + name), "new") << name;
  }
  // A planted link is replaced, never written through.
  EXPECT_EQ(Read_File(victim), "someone else's");
}

TEST(Download_To_File, ACopyThatCannotBeCreatedOrWrittenIsALocalFileError) {
  Test_Dir dir;
  Temp_Dir temp(Temp_Path(dir));
  Sub_Dir(dir.Path() + "/t", "in the way");
  struct Case {
    const char* name;
    rlim_t size_limit;
    int error;
    int reads;
  };
  const Case cases[] = {
      {"in the way", RLIM_INFINITY, EISDIR, 0},
      // The largest file allowed stands in for a full disk.
      {"big", 1000, EFBIG, 2},
  };
  for (const Case& c : cases) {
    Piece_Stream stream({std::string(1000, 'x'), std::string(1000, 'y')});
    Sinks sinks;
    File_Size_Limit limit(c.size_limit);
    try {
      Download_To_File(sinks.out, temp, c.name, &stream, 0);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const Local_File_Error& error) {
      EXPECT_EQ(error.Path(), Temp_Path(dir) + c.name);
      EXPECT_EQ(error.Error_Code(), c.error) << error.what();
    }
    EXPECT_GE(stream.reads_, c.reads) << c.name;
  }
}

TEST(Download_To_File, TheDotsUpToAFullDiskDoNotDependOnHowTheBytesArrived) {
  Test_Dir dir;
  Temp_Dir temp(Temp_Path(dir));
  const std::string content = Pattern(2 * 1024 * 1024);
  // Written in line, and with a SHA-256 on threads of their own, whose pace varies.
  Download_Expect hashed;
  hashed.sha256 = Sha256_Of(content);
  for (const Download_Expect& expect : {Download_Expect{}, hashed}) {
    std::string first_dots;
    for (const size_t piece : {size_t{1000}, size_t{977}, size_t{16384}, size_t{7000}}) {
      std::vector<std::string> pieces;
      for (size_t at = 0; at < content.size(); at += piece) {
        pieces.push_back(content.substr(at, piece));
      }
      Piece_Stream stream(pieces);
      Sinks sinks;
      {
        // The largest file allowed stands in for a full disk.
        File_Size_Limit limit(300 * 1024);
        EXPECT_THROW(Download_To_File(sinks.out, temp, "x", &stream, expect), Local_File_Error);
      }
      const std::string dots = sinks.console.str();
      EXPECT_EQ(dots.find_first_not_of('.'), std::string::npos);
      // At least the bytes that reached the file, and never all of them.
      EXPECT_GE(dots.size(), 300u);
      EXPECT_LT(dots.size(), 2048u);
      if (first_dots.empty()) first_dots = dots;
      EXPECT_EQ(dots, first_dots) << "pieces of " << piece << (expect.sha256 ? ", hashed" : "");
      EXPECT_EQ(sinks.log.str(), dots);
    }
  }
}

TEST(Download_To_File, ABrokenRemoteFileLeavesTheBytesWrittenSoFar) {
  Test_Dir dir;
  std::string root = Sub_Dir(dir.Path(), "root");
  Loopback_Server server("http_server.py", root, dir.Path());
  std::string content = Put_File(root, "/x", Pattern(5000));
  server.Control("{\"/x\": {\"close_after\": 3000}}");
  Internet_Session session("A", 1, "", "", "");
  Http_Source source(session, "127.0.0.1", static_cast<uint16_t>(server.Port()), "", "", "/");
  ASSERT_EQ(source.Open("/x"), 0);
  Temp_Dir temp(Temp_Path(dir));
  Sinks sinks;
  EXPECT_THROW(Download_To_File(sinks.out, temp, "x", source.Get_Stream(), 0), Internet_Error);
  EXPECT_EQ(Read_File(dir.Path() + "/t/x"), content.substr(0, 3000));
  // At least three reads of at most 1024 bytes, one dot each.
  EXPECT_GE(sinks.console.str().size(), 3u);
  EXPECT_EQ(sinks.console.str().find_first_not_of('.'), std::string::npos);
}

TEST(Download_Sink, GoesOnAfterAPartialAsIfTheWholeFileHadComeAtOnce) {
  Test_Dir dir;
  const std::string content = Pattern(5000);
  {
    Temp_Dir earlier(Temp_Path(dir));
    Download_Sink first(earlier, "x", {});
    first.Write(content.data(), 3000);
  }
  Temp_Dir temp(Temp_Path(dir));
  Download_Expect expect;
  expect.crc = libdeflate_crc32(0, content.data(), content.size());
  expect.sha256 = Sha256_Of(content);
  std::unique_ptr<Download_Sink> sink = Download_Sink::Continue(temp, "x", expect);
  ASSERT_TRUE(sink);
  EXPECT_EQ(sink->Bytes(), 3000);
  // The partial's dots come at once, the rest as the bytes arrive: five in all, as fresh.
  EXPECT_EQ(sink->Take_Dots(), 3);
  sink->Write(content.data() + 3000, 2000);
  EXPECT_EQ(sink->Take_Dots(), 2);
  EXPECT_EQ(sink->Finish(), DOWNLOAD_OK);
  EXPECT_EQ(Read_File(dir.Path() + "/t/x"), content);
  EXPECT_GE(temp.Open("x", "cannot open").Get(), 0);
}

TEST(Download_Sink, APartialLongerThanTheFileOrMissingIsNotContinued) {
  Test_Dir dir;
  Temp_Dir temp(Temp_Path(dir));
  EXPECT_FALSE(Download_Sink::Continue(temp, "missing", {}));
  {
    Download_Sink partial(temp, "x", {});
    partial.Write("12345", 5);
    partial.Finish();
  }
  Download_Expect expect;
  expect.size = 4;
  EXPECT_FALSE(Download_Sink::Continue(temp, "x", expect));
}

TEST(Download_Sink, StartsOverWithNothingOfWhatCameBefore) {
  Test_Dir dir;
  Temp_Dir temp(Temp_Path(dir));
  Download_Expect expect;
  expect.crc = CRC_OF_123456789;
  Download_Sink sink(temp, "x", expect);
  sink.Write("garbage, and more of it", 23);
  EXPECT_EQ(sink.Take_Dots(), 1);
  sink.Restart();
  sink.Write("123456789", 9);
  // The dots start over too: the line shows the bytes that came again.
  EXPECT_EQ(sink.Take_Dots(), 1);
  EXPECT_EQ(sink.Finish(), DOWNLOAD_OK);
  EXPECT_EQ(Read_File(dir.Path() + "/t/x"), "123456789");
}

TEST(Download_Sink, AfterARestartTheDotsShownAreNotShownAgain) {
  Test_Dir dir;
  Temp_Dir temp(Temp_Path(dir));
  const std::string content = Pattern(6000);
  Download_Sink sink(temp, "x", {});
  sink.Write(content.data(), 4000);
  EXPECT_EQ(sink.Take_Dots(), 4);
  sink.Keep_Dots_Shown();
  sink.Restart();
  // A second restart, as the answer to the request that starts over makes, changes nothing.
  sink.Restart();
  sink.Write(content.data(), 3500);
  EXPECT_EQ(sink.Take_Dots(), 0);
  sink.Write(content.data() + 3500, 2500);
  EXPECT_EQ(sink.Take_Dots(), 2);
  EXPECT_EQ(sink.Finish(), DOWNLOAD_OK);
  EXPECT_EQ(Read_File(dir.Path() + "/t/x"), content);
}

TEST(Download_Sink, APartialAndARestartSpanningManyChunksKeepTheSha256OfTheFileAlone) {
  // Large enough that the chunks go to the writing and hashing threads, before and after.
  const std::string content = Pattern(1500 * 1000);
  constexpr size_t PARTIAL = 700 * 1000;
  Download_Expect expect;
  expect.crc = libdeflate_crc32(0, content.data(), content.size());
  expect.sha256 = Sha256_Of(content);
  Test_Dir dir;
  {
    Temp_Dir earlier(Temp_Path(dir));
    Download_Sink first(earlier, "x", {});
    first.Write(content.data(), PARTIAL);
  }
  Temp_Dir temp(Temp_Path(dir));
  std::unique_ptr<Download_Sink> continued = Download_Sink::Continue(temp, "x", expect);
  ASSERT_TRUE(continued);
  continued->Write(content.data() + PARTIAL, content.size() - PARTIAL);
  EXPECT_EQ(continued->Finish(), DOWNLOAD_OK);
  EXPECT_EQ(Read_File(dir.Path() + "/t/x"), content);

  Download_Sink restarted(temp, "y", expect);
  const std::string other = Pattern(900 * 1000).replace(0, 5, "other");
  restarted.Write(other.data(), other.size());
  restarted.Restart();
  restarted.Write(content.data(), content.size());
  EXPECT_EQ(restarted.Finish(), DOWNLOAD_OK);
  EXPECT_EQ(Read_File(dir.Path() + "/t/y"), content);
}
