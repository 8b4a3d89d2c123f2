/*
 * Runs Http_Source against a loopback HTTP server and checks both ends of each exchange: what the
 * source hands back, and what the server recorded of the request. A test puts files under the
 * served root, may change the server's answers for a path through Control with a JSON text, opens
 * the source, and then looks at the stream, the length or the records. An answer that does not
 * yield the file makes Open return -1, while a failed transfer or too many redirects throws
 * Internet_Error. The fixture owns the session, so it stays alive while the source built on it is
 * in use.
 */
#include "transfer/http_source.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "loopback_server.h"
#include "test_dir.h"
#include "transfer_fixtures.h"

namespace {
// A loopback port that was free a moment ago, so nothing answers on it.
uint16_t Unused_Port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero here, which makes bind pick a free one.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  // Only after bind is the chosen port known, so it is read back into the same struct, in network
  // byte order.
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

// Gives each test its own directory, server and record of requests, so counts such as "one record"
// start from zero.
class Http_Source_Test : public ::testing::Test {
 protected:
  Http_Source_Test()
      : root_(Sub_Dir(work_.Path(), "root")), server_("http_server.py", root_, work_.Path()) {}

  // Writes the file where the server looks for it and returns the text to compare the received
  // body with.
  std::string Serve(const std::string& path, const std::string& content) {
    return Put_File(root_, path, content);
  }

  // Builds a new session, then a source on it whose location path is "/dir/". The session replaces
  // the one from an earlier call, which is destroyed, so a test works with one source from here at
  // a time.
  std::unique_ptr<Http_Source> Source(const std::string& agent = "Test-Agent/1.0",
                                      const std::string& user = "",
                                      const std::string& password = "") {
    session_ = std::make_unique<Internet_Session>(agent, 1, "", "", "");
    return std::make_unique<Http_Source>(*session_, "127.0.0.1",
                                         static_cast<uint16_t>(server_.Port()), user, password,
                                         "/dir/");
  }

  // The order of these members matters: root_ is made from work_, and server_ from both, and C++
  // initialises members in the order they are declared. Destruction runs the other way, so the
  // session and the server are gone before the directory is.
  Test_Dir work_;
  std::string root_;
  Loopback_Server server_;
  std::unique_ptr<Internet_Session> session_;
};
}  // namespace

TEST_F(Http_Source_Test, GetsAFileWithTheRequestFormThatServersSee) {
  std::string content = Serve("/dir/x", Pattern(5000));
  auto source = Source();
  ASSERT_EQ(source->Open("/dir/x"), 0);
  EXPECT_TRUE(source->Is_Open());
  EXPECT_EQ(source->Name, "/dir/x");
  EXPECT_EQ(source->Get_Length(), 5000);
  EXPECT_EQ(Read_All(source->Get_Stream()), content);

  // Each record is the JSON text of one request, so the searches below include the JSON quotes and
  // brackets; a header matches only with its exact name and value.
  auto records = server_.Records();
  ASSERT_EQ(records.size(), 1u);
  const std::string& request = records[0];
  EXPECT_NE(request.find("\"request_line\": \"GET /dir/x HTTP/1.0\""), std::string::npos);
  EXPECT_NE(request.find("[\"Accept\", \"application/octet-stream\"]"), std::string::npos);
  EXPECT_EQ(request.find("*/*"), std::string::npos) << request;
  EXPECT_NE(request.find("[\"User-Agent\", \"Test-Agent/1.0\"]"), std::string::npos);
}

TEST_F(Http_Source_Test, SendsTheAgentTextExactlyAndNoUserAgentForAnEmptyOne) {
  Serve("/dir/x", "data");
  // The two blanks before "[en]" would show up a text that was trimmed or folded on its way.
  const std::string agent = "Opera/7.5 (Windows NT 5.1; U)  [en]";
  ASSERT_EQ(Source(agent)->Open("/dir/x"), 0);
  // The source of the line before was a temporary and is already gone when this call replaces its
  // session.
  ASSERT_EQ(Source("")->Open("/dir/x"), 0);
  auto records = server_.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[0].find("[\"User-Agent\", " + Json_Quoted(agent) + "]"), std::string::npos)
      << records[0];
  // Searching for the bare header name also catches a header that is sent with an empty value.
  EXPECT_EQ(records[1].find("User-Agent"), std::string::npos) << records[1];
}

TEST_F(Http_Source_Test, SucceedsOnlyOnAFinalStatus200) {
  Serve("/dir/x", "data");
  auto source = Source();
  // 204 and 206 count as success in HTTP, yet neither brings the whole file to a plain Open. The
  // 302 is set as a bare status, not through "redirect", and ends as a failure too. One source
  // takes all six in turn, so a failed Open must leave it fit for the next.
  for (int status : {204, 206, 302, 403, 404, 500}) {
    server_.Control("{\"/dir/x\": {\"status\": " + std::to_string(status) + "}}");
    EXPECT_EQ(source->Open("/dir/x"), -1) << status;
    EXPECT_FALSE(source->Is_Open()) << status;
    EXPECT_EQ(source->Get_Length(), -1) << status;
    EXPECT_EQ(source->Get_Stream(), nullptr) << status;
  }
}

TEST_F(Http_Source_Test, MissingFileGivesMinusOneAndNoOpenFile) {
  auto source = Source();
  EXPECT_EQ(source->Open("/dir/missing"), -1);
  EXPECT_FALSE(source->Is_Open());
  EXPECT_EQ(source->Get_Length(), -1);
  // One recorded request shows that the -1 came from the server's answer and that a 404 is not
  // tried again.
  EXPECT_EQ(server_.Count("\"GET /dir/missing HTTP/1.0\""), 1u);
}

// The location path arrives already encoded, so its "%20" must not become "%2520". What follows it
// is a plain file name, in which a literal "%" has to turn into "%25".
TEST_F(Http_Source_Test, PercentEncodesTheNameButNotTheLocationsOwnPath) {
  std::string content = Serve("/my dir/a b#c%?;=@!.txt", "encoded");
  session_ = std::make_unique<Internet_Session>("A", 1, "", "", "");
  Http_Source source(*session_, "127.0.0.1", static_cast<uint16_t>(server_.Port()), "", "",
                     "/my%20dir/");
  ASSERT_EQ(source.Open("/my%20dir/a b#c%?;=@!.txt"), 0);
  EXPECT_EQ(Read_All(source.Get_Stream()), content);
  // Bytes outside ASCII go out encoded one by one; the server need not have the file.
  source.Open("/my%20dir/\xc3\xbc\x7f\"~");
  auto records = server_.Records();
  ASSERT_EQ(records.size(), 2u);
  // Blank, "#", "%" and "?" are encoded because they would end or alter the path; ";=@!" may stand
  // in a path and stay as they are.
  EXPECT_NE(records[0].find("\"GET /my%20dir/a%20b%23c%25%3F;=@!.txt HTTP/1.0\""),
            std::string::npos)
      << records[0];
  EXPECT_NE(records[1].find("\"GET /my%20dir/%C3%BC%7F%22~ HTTP/1.0\""), std::string::npos)
      << records[1];
}

TEST_F(Http_Source_Test, AReadDeliversAtMostWhatWasAsked) {
  // The odd 17 bytes leave a remainder for each block size above 1: 3145745 bytes give 1 left over
  // for 7, 17 for 1024 and 65745 for 70000. The end of the file thus never falls on a full block.
  std::string content = Serve("/dir/x", Pattern(3 * 1024 * 1024 + 17));
  auto source = Source();
  for (size_t block : {1u, 7u, 1024u, 70000u}) {
    ASSERT_EQ(source->Open("/dir/x"), 0);
    if (block == 1) {
      // A byte at a time through the first 100 kB, then the rest in blocks.
      std::string head;
      char c = 0;
      for (int i = 0; i < 100000; ++i) {
        ASSERT_EQ(source->Get_Stream()->Read(&c, 1), 1u);
        head += c;
      }
      // Changing the block size in the middle of a stream must neither lose nor repeat a byte.
      EXPECT_EQ(head + Read_All(source->Get_Stream()), content);
    } else {
      EXPECT_EQ(Read_All(source->Get_Stream(), block), content) << block;
    }
  }
}

TEST_F(Http_Source_Test, AnEmptyFileOpensWithLengthZeroAndEndsAtOnce) {
  Serve("/dir/empty", "");
  auto source = Source();
  ASSERT_EQ(source->Open("/dir/empty"), 0);
  // Zero is a real length here; -1 is kept for "no open file".
  EXPECT_EQ(source->Get_Length(), 0);
  char buffer[16];
  EXPECT_EQ(source->Get_Stream()->Read(buffer, sizeof buffer), 0u);
  // Reading again after the end gives 0 once more and does not throw.
  EXPECT_EQ(source->Get_Stream()->Read(buffer, sizeof buffer), 0u);
}

TEST_F(Http_Source_Test, LengthWithoutContentLengthIsTheBytesReceivedSoFar) {
  std::string content = Serve("/dir/x", Pattern(4000));
  server_.Control("{\"/dir/x\": {\"no_content_length\": true}}");
  auto source = Source();
  ASSERT_EQ(source->Open("/dir/x"), 0);
  // How much has arrived by now depends on timing, so only the upper bound can be checked. After
  // the stream is read to its end the figure is exact.
  EXPECT_LE(source->Get_Length(), 4000);
  EXPECT_EQ(Read_All(source->Get_Stream()), content);
  EXPECT_EQ(source->Get_Length(), 4000);
}

TEST_F(Http_Source_Test, ABodyCutShortOfItsContentLengthIsAnInternetError) {
  std::string content = Serve("/dir/x", Pattern(50000));
  server_.Control("{\"/dir/x\": {\"close_after\": 30000}}");
  auto source = Source();
  ASSERT_EQ(source->Open("/dir/x"), 0);
  // The length comes from the Content-Length header, so it says 50000 although the server will
  // close after 30000 bytes.
  EXPECT_EQ(source->Get_Length(), 50000);
  std::string received;
  char buffer[1024];
  try {
    // Each block is stored as soon as it comes, so `received` still holds everything delivered
    // before the throw. The check after the catch needs this: all 30000 bytes must come out first
    // and the error only then.
    for (size_t count; (count = source->Get_Stream()->Read(buffer, sizeof buffer)) > 0;) {
      received.append(buffer, count);
    }
    ADD_FAILURE() << "the cut body ended without an error";
  } catch (const Internet_Error& error) {
    EXPECT_NE(std::string(error.what()).find("GET http://127.0.0.1:"), std::string::npos);
  }
  EXPECT_EQ(received, content.substr(0, 30000));
}

TEST_F(Http_Source_Test, OpenTwiceClosesTheFirstFileAndCloseTwiceDoesNothing) {
  Serve("/dir/a", "first file");
  std::string second = Serve("/dir/b", "second file");
  auto source = Source();
  // Close is also allowed before anything was opened.
  source->Close();
  ASSERT_EQ(source->Open("/dir/a"), 0);
  // No Close comes between the two Opens; the second has to drop the first file itself, and the
  // stream must hold nothing of it.
  ASSERT_EQ(source->Open("/dir/b"), 0);
  EXPECT_EQ(source->Name, "/dir/b");
  EXPECT_EQ(Read_All(source->Get_Stream()), second);
  source->Close();
  EXPECT_FALSE(source->Is_Open());
  EXPECT_EQ(source->Get_Stream(), nullptr);
  source->Close();
  EXPECT_FALSE(source->Is_Open());
  EXPECT_EQ(source->Get_Length(), -1);
}

TEST_F(Http_Source_Test, HeadGivesTheLastModifiedTimeInGmt) {
  Serve("/dir/x", "data");
  auto source = Source();
  // Get_File_Time takes its path from Name. Open sets that as well, but no Open runs here.
  source->Name = "/dir/x";
  SYSTEMTIME time;
  ASSERT_EQ(source->Get_File_Time(time), 0);
  Expect_Test_File_Time(time);
  auto records = server_.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("\"request_line\": \"HEAD /dir/x HTTP/1.0\""), std::string::npos);
  EXPECT_NE(records[0].find("[\"Accept\", \"application/octet-stream\"]"), std::string::npos);
}

TEST_F(Http_Source_Test, HeadWithoutLastModifiedGivesMinusOneAndLeavesTheTime) {
  Serve("/dir/x", "data");
  server_.Control("{\"/dir/x\": {\"last_modified\": null}}");
  auto source = Source();
  source->Name = "/dir/x";
  SYSTEMTIME time;
  // These values differ from a fresh SYSTEMTIME, so a reset of the struct would be noticed as well
  // as a wrong time. The month is left alone and keeps its initial 0.
  time.year = 1999;
  time.second = 7;
  EXPECT_EQ(source->Get_File_Time(time), -1);
  EXPECT_EQ(time.year, 1999);
  EXPECT_EQ(time.second, 7);
  EXPECT_EQ(time.month, 0);
}

// Get_File_Time goes by the Last-Modified header and not by the status, unlike Open, which returns
// -1 for a 404.
TEST_F(Http_Source_Test, HeadOnA404StillDeliversItsLastModifiedTime) {
  server_.Control(
      "{\"/dir/gone\": {\"status\": 404, \"last_modified\": \"Sun, 13 Sep 2020 12:26:40 GMT\"}}");
  auto source = Source();
  source->Name = "/dir/gone";
  SYSTEMTIME time;
  ASSERT_EQ(source->Get_File_Time(time), 0);
  Expect_Test_File_Time(time);
}

TEST_F(Http_Source_Test, RedirectsAreFollowedForGetAndHead) {
  std::string content = Serve("/dir/new", "moved here");
  server_.Control("{\"/dir/old\": {\"redirect\": \"/dir/new\", \"redirect_status\": 301}}");
  auto source = Source();
  ASSERT_EQ(source->Open("/dir/old"), 0);
  EXPECT_EQ(Read_All(source->Get_Stream()), content);
  source->Close();
  SYSTEMTIME time;
  // Name still stands from the Open, even after Close, so the HEAD request needs no path of its
  // own.
  ASSERT_EQ(source->Get_File_Time(time), 0);
  Expect_Test_File_Time(time);
  EXPECT_EQ(server_.Count("\"GET /dir/new HTTP/1.0\""), 1u);
  EXPECT_EQ(server_.Count("\"HEAD /dir/new HTTP/1.0\""), 1u);
}

TEST_F(Http_Source_Test, TenRedirectsAreFollowedAndAnEleventhIsAnInternetError) {
  Serve("/dir/end", "end of the chain");
  std::string control = "{";
  for (int i = 1; i <= 11; ++i) {
    // Builds the chain r1, r2 and so on to r11, with r11 pointing to the file. Starting at r2
    // takes ten redirects, starting at r1 eleven.
    std::string next = i == 11 ? "/dir/end" : "/dir/r" + std::to_string(i + 1);
    control += "\"/dir/r" + std::to_string(i) + "\": {\"redirect\": \"" + next + "\"},";
  }
  // This last entry also ends the JSON object, since each entry of the loop leaves a comma behind
  // it.
  control += "\"/dir/loop\": {\"redirect\": \"/dir/loop\"}}";
  server_.Control(control);
  auto source = Source();
  EXPECT_EQ(source->Open("/dir/r2"), 0);  // r2 ... r11, then the file: ten redirects
  EXPECT_THROW(source->Open("/dir/r1"), Internet_Error);
  EXPECT_FALSE(source->Is_Open());
  EXPECT_THROW(source->Open("/dir/loop"), Internet_Error);
  source->Name = "/dir/loop";
  SYSTEMTIME time;
  // The limit holds for HEAD as it does for GET.
  EXPECT_THROW(source->Get_File_Time(time), Internet_Error);
}

TEST_F(Http_Source_Test, ServerCredentialsOfTheUrlReachTheServer) {
  // The fixture's server asks for none; this one does.
  Loopback_Server guarded("http_server.py", root_, Sub_Dir(work_.Path(), "guarded"),
                          {"--auth", "reader:pa ss@1"});
  Serve("/dir/x", "guarded");
  session_ = std::make_unique<Internet_Session>("A", 1, "", "", "");
  auto port = static_cast<uint16_t>(guarded.Port());
  // Both sources share one session, so the credentials must belong to the source: the first gets
  // nothing, and the second gets in with a password given as plain text, blank and "@" included.
  Http_Source without(*session_, "127.0.0.1", port, "", "", "/dir/");
  EXPECT_EQ(without.Open("/dir/x"), -1);
  Http_Source with(*session_, "127.0.0.1", port, "reader", "pa ss@1", "/dir/");
  ASSERT_EQ(with.Open("/dir/x"), 0);
  EXPECT_EQ(Read_All(with.Get_Stream()), "guarded");
}

// Needs no server, hence no fixture. With no HTTP answer there is no status to turn into -1, so
// both calls throw.
TEST(Http_Source, ARefusedConnectionIsAnInternetError) {
  Internet_Session session("A", 1, "", "", "");
  Http_Source source(session, "127.0.0.1", static_cast<uint16_t>(Refusing_Port()), "", "", "/");
  EXPECT_THROW(source.Open("/x"), Internet_Error);
  EXPECT_FALSE(source.Is_Open());
  source.Name = "/x";
  SYSTEMTIME time;
  EXPECT_THROW(source.Get_File_Time(time), Internet_Error);
}

TEST_F(Http_Source_Test, AStalledTransferIsAnInternetErrorAfterTheTimeout) {
  // Has to be in place before Source() builds the session. One second is far below the 30 that the
  // server stalls, so the timeout decides.
  Scoped_Env timeout("NORVANE_TIMEOUT", "1");
  std::string content = Serve("/dir/x", Pattern(3000));
  server_.Control(
      "{\"/dir/x\": {\"stall_after\": 1000, \"stall\": 30},"
      " \"/dir/y\": {\"stall\": 30}}");
  auto source = Source();
  ASSERT_EQ(source->Open("/dir/x"), 0);
  char buffer[1024];
  // Read does not wait to fill the 1024 bytes; it hands over the 1000 that came before the stall,
  // and the next call meets the timeout.
  EXPECT_EQ(source->Get_Stream()->Read(buffer, sizeof buffer), 1000u);
  EXPECT_THROW(source->Get_Stream()->Read(buffer, sizeof buffer), Internet_Error);
  // With no "stall_after" for this path, Open itself fails instead of a later Read.
  EXPECT_THROW(source->Open("/dir/y"), Internet_Error);
}

TEST_F(Http_Source_Test, FreshnessHoldsForTheFollowingRequestsUntilChanged) {
  Serve("/dir/x", "data");
  auto source = Source();
  source->Name = "/dir/x";
  SYSTEMTIME time;
  // The repeated first step shows that setting the same value again changes nothing, and the last
  // that the headers of the earlier steps go away.
  const Freshness steps[] = {FRESH_REVALIDATE, FRESH_REVALIDATE, FRESH_RELOAD, FRESH_CACHEABLE};
  for (Freshness freshness : steps) {
    source->Set_Freshness(freshness);
    ASSERT_EQ(source->Open("/dir/x"), 0);
    ASSERT_EQ(source->Get_File_Time(time), 0);
  }
  auto records = server_.Records();
  ASSERT_EQ(records.size(), 8u);
  const char* const revalidate = "[\"Cache-Control\", \"max-age=0\"]";
  const char* const reload = "[\"Cache-Control\", \"no-cache\"], [\"Pragma\", \"no-cache\"]";
  for (size_t i = 0; i < records.size(); ++i) {
    // Each step sends a GET and a HEAD, so two records belong to it: records 4 and 5 go with
    // steps[2], FRESH_RELOAD.
    const Freshness freshness = steps[i / 2];
    EXPECT_EQ(records[i].find(revalidate) != std::string::npos, freshness == FRESH_REVALIDATE)
        << records[i];
    EXPECT_EQ(records[i].find(reload) != std::string::npos, freshness == FRESH_RELOAD)
        << records[i];
    EXPECT_EQ(records[i].find("Pragma") != std::string::npos, freshness == FRESH_RELOAD);
    EXPECT_NE(records[i].find("[\"Accept\", \"application/octet-stream\"]"), std::string::npos);
  }
  EXPECT_FALSE(source->Came_Through_Proxy());
}

TEST_F(Http_Source_Test, SaysWhyAFileWasNotOpened) {
  Serve("/dir/x", "data");
  auto source = Source();
  server_.Control(R"({"/dir/x": {"status": 503, "headers": {"Retry-After": "7"}}})");
  EXPECT_EQ(source->Open("/dir/x"), -1);
  EXPECT_EQ(source->Last_Failure().kind, FAILURE_HTTP_STATUS);
  EXPECT_EQ(source->Last_Failure().code, 503);
  EXPECT_EQ(source->Last_Failure().retry_after, 7);
  EXPECT_TRUE(source->Last_Failure().Transient());

  server_.Control(R"({"/dir/x": {"status": 204}})");
  EXPECT_EQ(source->Open("/dir/x"), -1);
  EXPECT_EQ(source->Last_Failure().Reason(), "HTTP status 204");

  server_.Control("{}");
  EXPECT_EQ(source->Open("/dir/x"), 0);
  // A successful Open clears the failure left by the one before.
  EXPECT_EQ(source->Last_Failure().kind, FAILURE_NONE);
}

TEST_F(Http_Source_Test, ARequestThatFailsCarriesItsReasonInTheError) {
  // A port nobody listens on: the request is refused.
  const uint16_t port = Unused_Port();
  session_ = std::make_unique<Internet_Session>("A", 1, "", "", "");
  Http_Source source(*session_, "127.0.0.1", port, "", "", "/dir/");
  try {
    source.Open("/dir/x");
    ADD_FAILURE() << "no error";
  } catch (const Internet_Error& error) {
    // The reason travels in the exception here, while a bad status leaves it in Last_Failure().
    EXPECT_EQ(error.Failure().kind, FAILURE_CONNECT);
    // Compares just the first 18 characters, the length of "connection refused", so more text may
    // follow.
    EXPECT_EQ(error.Failure().Reason().substr(0, 18), "connection refused");
    EXPECT_TRUE(error.Failure().Transient());
  }
}

TEST_F(Http_Source_Test, ContinuesAFileOnlyWithAPartThatStartsWhereTheBytesEnd) {
  const std::string content = Serve("/dir/x", Pattern(5000));
  auto source = Source();
  ASSERT_EQ(source->Open("/dir/x"), 0);
  const File_Version version = source->Version();
  EXPECT_EQ(version.size, 5000);
  // Both halves are hexadecimal: 1388 is 5000, the size, and 5f5e1000 is 1600000000, the Unix time
  // of the date below. Another file size needs another ETag here.
  EXPECT_EQ(version.etag, "\"5f5e1000-1388\"");
  EXPECT_EQ(version.last_modified, "Sun, 13 Sep 2020 12:26:40 GMT");
  Read_All(source->Get_Stream());

  Continuation from;
  // Having 3000 bytes means holding numbers 0 to 2999, so the range starts at 3000 and 2000 bytes
  // are still to come.
  from.offset = 3000;
  from.version = version;
  ASSERT_EQ(source->Open_From("/dir/x", from), 0);
  EXPECT_EQ(source->Form(), OPEN_CONTINUED);
  EXPECT_EQ(source->Get_Length(), 5000);  // the whole file's, for the size figure
  EXPECT_EQ(Read_All(source->Get_Stream()), content.substr(3000));
  const std::string asked = server_.Records().back();
  EXPECT_NE(asked.find("[\"Range\", \"bytes=3000-\"]"), std::string::npos) << asked;
  // The ETag's own quotes belong to the value and appear escaped in the JSON record.
  EXPECT_NE(asked.find("[\"If-Range\", \"\\\"5f5e1000-1388\\\"\"]"), std::string::npos) << asked;

  // A file that changed, and a server that sends no parts: the whole file comes again.
  Continuation changed = from;
  // If-Range with an ETag that no longer matches makes a server ignore the range and send
  // everything. Callers must look at Form() before they append, since Open_From returns 0 in
  // either case.
  changed.version.etag = "\"other\"";
  ASSERT_EQ(source->Open_From("/dir/x", changed), 0);
  EXPECT_EQ(source->Form(), OPEN_WHOLE);
  EXPECT_EQ(Read_All(source->Get_Stream()), content);
  server_.Control(R"({"*": {"ignore_range": true}})");
  ASSERT_EQ(source->Open_From("/dir/x", from), 0);
  EXPECT_EQ(source->Form(), OPEN_WHOLE);
  EXPECT_EQ(Read_All(source->Get_Stream()), content);

  // Every byte on disk already: nothing more to read.
  server_.Control("{}");
  from.offset = 5000;
  ASSERT_EQ(source->Open_From("/dir/x", from), 0);
  EXPECT_EQ(source->Form(), OPEN_COMPLETE);
  EXPECT_EQ(Read_All(source->Get_Stream()), "");
}

TEST_F(Http_Source_Test, APartThatDoesNotFitIsAskedForAgainAsTheWholeFile) {
  const std::string content = Serve("/dir/x", Pattern(5000));
  auto source = Source();
  ASSERT_EQ(source->Open("/dir/x"), 0);
  Continuation from;
  from.offset = 3000;
  from.version = source->Version();
  source->Close();
  // A part from the wrong byte, as broken caches send.
  server_.Control(R"({"/dir/x": {"status": 206, "times": 1,
                      "headers": {"Content-Range": "bytes 0-4999/5000"}}})");
  // The part starts at byte 0 instead of 3000, so it cannot be appended. "times": 1 limits this
  // answer to one request; the second request, made within the same call, gets the file.
  ASSERT_EQ(source->Open_From("/dir/x", from), 0);
  EXPECT_EQ(source->Form(), OPEN_WHOLE);
  EXPECT_EQ(Read_All(source->Get_Stream()), content);
  auto records = server_.Records();
  ASSERT_EQ(records.size(), 3u);
  // Neither Range nor If-Range may be in the third request, after the plain Open and the refused
  // part; this search finds both.
  EXPECT_EQ(records[2].find("Range"), std::string::npos) << records[2];
}

TEST_F(Http_Source_Test, AWeakETagProvesNothingSoTheDateIsSent) {
  Serve("/dir/x", Pattern(5000));
  server_.Control(R"({"*": {"etag": "W/\"weak\""}})");
  auto source = Source();
  ASSERT_EQ(source->Open("/dir/x"), 0);
  // A weak ETag only promises equivalent content, not equal bytes, so it cannot vouch for joining
  // two parts. It is dropped from the version, and If_Range_Of falls back on the date.
  EXPECT_EQ(source->Version().etag, "");
  EXPECT_EQ(If_Range_Of(source->Version()), "Sun, 13 Sep 2020 12:26:40 GMT");
}
