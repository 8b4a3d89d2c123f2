/*
 * Runs Ftp_Source against an FTP server script on the loopback address, with files put into a
 * fresh directory for each test. A source logs in when constructed, Open then starts a transfer,
 * and the data is read from its stream. The tests check both ends: the bytes, lengths and errors
 * the client sees, and the commands the server recorded. Failures come in two kinds, which the
 * tests keep apart: an Internet_Error for a broken connection, log-in or transfer, and -1 for a
 * file that cannot be had.
 */
#include "transfer/ftp_source.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "loopback_server.h"
#include "test_dir.h"
#include "transfer_fixtures.h"

namespace {
// An FTP server on a fresh root, for one test.
class Ftp_Site {
 public:
  // The root is made from the work directory and the server is started on the root, so the members
  // must stay declared in this order, which is also the order they are initialised in.
  explicit Ftp_Site(const std::vector<std::string>& args = {})
      : root_(Sub_Dir(work_.Path(), "root")), server_("ftp_server.py", root_, work_.Path(), args) {}

  // Returns the content, so that a test can keep it and compare the download with it.
  std::string Put(const std::string& path, const std::string& content) const {
    return Put_File(root_, path, content);
  }
  uint16_t Port() const { return static_cast<uint16_t>(server_.Port()); }
  const Loopback_Server& Server() const { return server_; }
  // The commands the server received, as "CMD arg" in order.
  std::vector<std::string> Commands() const {
    std::vector<std::string> out;
    for (const auto& record : server_.Records()) {
      // A record is searched as plain text. The key with its colon, blank and opening quote is
      // nine characters long, so the command starts nine further on and runs to the next quote. A
      // record without the key is no command and is skipped.
      size_t at = record.find("\"line\": \"");
      if (at == std::string::npos) continue;
      at += 9;
      out.push_back(record.substr(at, record.find('"', at) - at));
    }
    return out;
  }

 private:
  Test_Dir work_;
  std::string root_;
  Loopback_Server server_;
};

size_t Count_Prefix(const std::vector<std::string>& commands, const std::string& prefix) {
  size_t count = 0;
  // A search that may only match at position 0 tests for a prefix, so "USER" also counts "USER
  // reader".
  for (const auto& command : commands) count += command.rfind(prefix, 0) == 0 ? 1 : 0;
  return count;
}

// Built at the first call and kept until the process ends, so it outlives the sources that the
// tests create with it.
const Internet_Session& Direct() {
  static const Internet_Session session("A", 1, "", "", "");
  return session;
}
}  // namespace

TEST(Ftp_Source, LogsInAnonymouslyAtOnceAndFetchesInActiveBinaryMode) {
  Ftp_Site site;
  std::string content = site.Put("/pub/x.bin", Pattern(70000));
  Ftp_Source source(Direct(), "127.0.0.1", site.Port(), "", "", "/pub/");
  // Taken before Open, so a USER command in this list can only come from the constructor.
  auto logged_in = site.Commands();
  EXPECT_EQ(Count_Prefix(logged_in, "USER anonymous"), 1u);
  EXPECT_EQ(Count_Prefix(logged_in, "RETR"), 0u);

  ASSERT_EQ(source.Open("/pub/x.bin"), 0);
  EXPECT_TRUE(source.Is_Open());
  EXPECT_EQ(source.Get_Length(), 70000);
  EXPECT_EQ(Read_All(source.Get_Stream()), content);

  auto commands = site.Commands();
  EXPECT_EQ(Count_Prefix(commands, "USER"), 1u) << "the log-in is reused";
  EXPECT_EQ(Count_Prefix(commands, "TYPE I"), 1u);
  // In active mode the client names the port for the data, with either EPRT or PORT; which one
  // does not matter here, so their sum is checked. PASV and EPSV would mean passive mode.
  EXPECT_EQ(Count_Prefix(commands, "EPRT") + Count_Prefix(commands, "PORT"), 1u);
  EXPECT_EQ(Count_Prefix(commands, "PASV") + Count_Prefix(commands, "EPSV"), 0u);
  EXPECT_EQ(Count_Prefix(commands, "RETR /pub/x.bin"), 1u);
}

TEST(Ftp_Source, LogsInAsTheUrlsUser) {
  Ftp_Site site({"--user", "reader:se cret", "--no-anonymous"});
  std::string content = site.Put("/x", "for the reader");
  Ftp_Source source(Direct(), "127.0.0.1", site.Port(), "reader", "se cret", "/");
  ASSERT_EQ(source.Open("/x"), 0);
  EXPECT_EQ(Read_All(source.Get_Stream()), content);
  auto commands = site.Commands();
  EXPECT_EQ(Count_Prefix(commands, "USER reader"), 1u);
  EXPECT_EQ(Count_Prefix(commands, "PASS se cret"), 1u);
}

TEST(Ftp_Source, ARefusedLogInIsAnInternetErrorFromTheConstructor) {
  Ftp_Site refusing({"--refuse-login"});
  // Empty user and password ask for an anonymous log-in, which both servers turn down, the second
  // because it knows only its named user.
  EXPECT_THROW(Ftp_Source(Direct(), "127.0.0.1", refusing.Port(), "", "", "/"), Internet_Error);
  Ftp_Site users_only({"--user", "reader:secret", "--no-anonymous"});
  EXPECT_THROW(Ftp_Source(Direct(), "127.0.0.1", users_only.Port(), "", "", "/"), Internet_Error);
  EXPECT_THROW(Ftp_Source(Direct(), "127.0.0.1", users_only.Port(), "reader", "wrong", "/"),
               Internet_Error);
}

TEST(Ftp_Source, ARefusedConnectionIsAnInternetErrorFromTheConstructor) {
  auto port = static_cast<uint16_t>(Refusing_Port());
  EXPECT_THROW(Ftp_Source(Direct(), "127.0.0.1", port, "", "", "/"), Internet_Error);
}

TEST(Ftp_Source, AFileThatCannotBeOpenedGivesMinusOneAndTheSourceGoesOn) {
  Ftp_Site site;
  std::string content = site.Put("/pub/there", "present");
  site.Put("/pub/refused", "listed but refused");
  // The file exists on disk, but the server is told to refuse it, which differs from a name that
  // was never there.
  site.Server().Control("{\"vanish\": [\"refused\"]}");
  Ftp_Source source(Direct(), "127.0.0.1", site.Port(), "", "", "/pub/");
  // Three ways to fail in a row on one source: a missing file, a refused one and a directory. None
  // may throw or leave a length behind, and the log-in must survive them for the last Open.
  for (const char* name : {"/pub/missing", "/pub/refused", "/pub/"}) {
    EXPECT_EQ(source.Open(name), -1) << name;
    EXPECT_FALSE(source.Is_Open()) << name;
    EXPECT_EQ(source.Get_Length(), -1) << name;
  }
  ASSERT_EQ(source.Open("/pub/there"), 0);
  EXPECT_EQ(Read_All(source.Get_Stream()), content);
}

TEST(Ftp_Source, ACutTransferIsAnInternetErrorWhileReading) {
  Ftp_Site site;
  std::string content = site.Put("/x", Pattern(200000));
  site.Server().Control("{\"close_after\": {\"x\": 100000}}");
  Ftp_Source source(Direct(), "127.0.0.1", site.Port(), "", "", "/");
  // Opening succeeds although the server will cut the transfer at 100000 of 200000 bytes; the
  // error can only show while reading.
  ASSERT_EQ(source.Open("/x"), 0);
  std::string received;
  char buffer[1024];
  // If the loop met a normal end of data, Read would return 0, nothing would be thrown and the
  // check would fail. So a short file cannot pass for a complete one.
  EXPECT_THROW(
      for (size_t count; (count = source.Get_Stream()->Read(buffer, sizeof buffer)) > 0;) {
        received.append(buffer, count);
      },
      Internet_Error);
  // Not all bytes sent before the cut need to arrive, so only their order and upper bound are
  // checked: what was received is a prefix of the content.
  EXPECT_EQ(received, content.substr(0, received.size()));
  EXPECT_LE(received.size(), 100000u);
}

TEST(Ftp_Source, AnEmptyFileOpensWithLengthZero) {
  Ftp_Site site;
  site.Put("/empty", "");
  Ftp_Source source(Direct(), "127.0.0.1", site.Port(), "", "", "/");
  ASSERT_EQ(source.Open("/empty"), 0);
  EXPECT_EQ(source.Get_Length(), 0);
  char buffer[8];
  EXPECT_EQ(source.Get_Stream()->Read(buffer, sizeof buffer), 0u);
}

TEST(Ftp_Source, FileTimeComesFromMdtm) {
  Ftp_Site site;
  site.Put("/pub/x", "timed");
  Ftp_Source source(Direct(), "127.0.0.1", site.Port(), "", "", "/pub/");
  // The time is asked for the file in Name, and no Open is needed first.
  source.Name = "/pub/x";
  SYSTEMTIME time;
  ASSERT_EQ(source.Get_File_Time(time), 0);
  Expect_Test_File_Time(time);
  EXPECT_EQ(Count_Prefix(site.Commands(), "MDTM /pub/x"), 1u);

  source.Name = "/pub/missing";
  // A failed query must leave the caller's structure alone: the year stays 1999 and the month
  // keeps its initial 0.
  SYSTEMTIME unchanged;
  unchanged.year = 1999;
  EXPECT_EQ(source.Get_File_Time(unchanged), -1);
  EXPECT_EQ(unchanged.year, 1999);
  EXPECT_EQ(unchanged.month, 0);
}

TEST(Ftp_Source, FileTimeWithAnEmptyNameAsksNothing) {
  Ftp_Site site;
  Ftp_Source source(Direct(), "127.0.0.1", site.Port(), "", "", "/");
  // The log-in has already sent commands, so the check compares counts before and after instead of
  // expecting none.
  size_t before = site.Commands().size();
  SYSTEMTIME time;
  time.year = 1999;
  EXPECT_EQ(source.Get_File_Time(time), -1);
  EXPECT_EQ(time.year, 1999);
  EXPECT_EQ(site.Commands().size(), before);
}

TEST(Ftp_Source, OpenTwiceClosesTheFirstAndCloseTwiceDoesNothing) {
  Ftp_Site site;
  site.Put("/a", Pattern(300000));
  std::string second = site.Put("/b", "second");
  Ftp_Source source(Direct(), "127.0.0.1", site.Port(), "", "", "/");
  ASSERT_EQ(source.Open("/a"), 0);
  // Ten bytes of 300000 leave the first transfer unfinished when the second Open arrives.
  char buffer[10];
  EXPECT_EQ(source.Get_Stream()->Read(buffer, sizeof buffer), 10u);
  ASSERT_EQ(source.Open("/b"), 0);
  EXPECT_EQ(Read_All(source.Get_Stream()), second);
  source.Close();
  source.Close();
  EXPECT_FALSE(source.Is_Open());
  EXPECT_EQ(source.Get_Stream(), nullptr);
  // The source still works after an abandoned transfer.
  ASSERT_EQ(source.Open("/b"), 0);
  EXPECT_EQ(Read_All(source.Get_Stream()), second);
}

TEST(Ftp_Source, NamesAreSentWithTheirBlanksAndSigns) {
  Ftp_Site site;
  std::string content = site.Put("/my dir/a b#%.txt", "spaced");
  Ftp_Source source(Direct(), "127.0.0.1", site.Port(), "", "", "/my%20dir/");
  // The %20 in the directory reaches the server as a blank, while the blank, # and % of the file
  // name are sent as they stand.
  ASSERT_EQ(source.Open("/my%20dir/a b#%.txt"), 0);
  EXPECT_EQ(Read_All(source.Get_Stream()), content);
  EXPECT_EQ(Count_Prefix(site.Commands(), "RETR /my dir/a b#%.txt"), 1u);
}
