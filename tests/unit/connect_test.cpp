#include "transfer/connect.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "loopback_server.h"
#include "test_dir.h"
#include "transfer/ftp_source.h"
#include "transfer/http_source.h"
#include "transfer/path_source.h"
#include "transfer/url.h"
#include "transfer_fixtures.h"

namespace {
struct Connection_Run {
  explicit Connection_Run(const std::string& location, Run_Options options = Direct_Options()) {
    result = Connect_Server(location, options, out, connected);
  }
  static Run_Options Direct_Options() {
    Run_Options options;
    options.AgentText = "Agent/1";
    options.ConnectionType = 1;
    return options;
  }
  std::ostringstream console;
  std::ostringstream log;
  Dual_Output out{&console, &log};
  Connected_Location connected;
  int result = 0;
};
}  // namespace

TEST(Connect_Server, SplitsTheLocationFormsOfHttpAndPath) {
  const std::string long_host(256, 'h');
  const std::string long_path = "/" + std::string(2046, 'p') + "/";
  const std::string long_user(128, 'u');
  const struct {
    std::string location;
    std::string shown;  // after "Update from "
    int service;
    std::string host;
    std::string remote_dir;
    uint16_t port;
    std::string user;
    std::string password;
  } cases[] = {
      {"mirror.example/av", "http://mirror.example/av/", URL_HTTP, "mirror.example", "/av/", 80,
       "", ""},
      {"HTTP://HOST/DIR", "http://HTTP://HOST/DIR/", URL_HTTP, "HTTP", "//HOST/DIR/", 80, "", ""},
      {"http://host", "http://host/", URL_HTTP, "host", "/", 80, "", ""},
      {"http://host:8080/a%20b/c d/", "http://host:8080/a%20b/c d/", URL_HTTP, "host",
       "/a%20b/c%20d/", 8080, "", ""},
      {"http://host/q?x=1", "http://host/q?x=1/", URL_HTTP, "host", "/q?x=1/", 80, "", ""},
      {"http://us%40er:pa:ss@host/d/", "http://us%40er:***@host/d/", URL_HTTP, "host", "/d/", 80,
       "us@er", "pa:ss"},
      {"http://" + long_host + long_path, "http://" + long_host + long_path, URL_HTTP, long_host,
       long_path, 80, "", ""},
      {"http://" + long_user + ":" + long_user + "@h/", "http://" + long_user + ":***@h/",
       URL_HTTP, "h", "/", 80, long_user, long_user},
      {"https://host", "https://host/", URL_HTTPS, "host", "/", 443, "", ""},
      {"https://u:p@host:8443/av", "https://u:***@host:8443/av/", URL_HTTPS, "host", "/av/", 8443,
       "u", "p"},
      // The parser's scheme decides, wherever "http://" stands.
      {"https://host/?from=http://x", "https://host/?from=http://x/", URL_HTTPS, "host",
       "/?from=http://x/", 443, "", ""},
      {"C:\\Product", "C:\\Product\\", URL_PATH, "C:\\Product\\", "C:\\Product\\", 0, "", ""},
      {"/srv/mirror", "/srv/mirror\\", URL_PATH, "/srv/mirror\\", "/srv/mirror\\", 0, "", ""},
  };
  for (const auto& c : cases) {
    Connection_Run run(c.location);
    EXPECT_EQ(run.result, 0) << c.location;
    EXPECT_EQ(run.console.str(), "Update from " + c.shown + "\n") << c.location;
    EXPECT_EQ(run.log.str(), run.console.str());
    EXPECT_EQ(run.connected.service, c.service) << c.location;
    EXPECT_EQ(run.connected.host, c.host) << c.location;
    EXPECT_EQ(run.connected.remote_dir, c.remote_dir) << c.location;
    EXPECT_EQ(run.connected.port, c.port) << c.location;
    EXPECT_EQ(run.connected.user, c.user) << c.location;
    EXPECT_EQ(run.connected.password, c.password) << c.location;
    ASSERT_NE(run.connected.session, nullptr);
    EXPECT_EQ(run.connected.session->Agent(), "Agent/1");
    if (c.service == URL_HTTP || c.service == URL_HTTPS) {
      EXPECT_NE(dynamic_cast<Http_Source*>(run.connected.source.get()), nullptr) << c.location;
    } else {
      EXPECT_NE(dynamic_cast<Path_Source*>(run.connected.source.get()), nullptr) << c.location;
    }
    ASSERT_NE(run.connected.source, nullptr);
    EXPECT_TRUE(run.connected.source->Name.empty());
  }
}

TEST(Connect_Server, LocationsThatCannotBeUsedEndWithMinusOneAndTheirMessage) {
  const std::string parse_error = "Error: URL Parse Error\n";
  const std::string not_http = "Error: Not HTTP or FTP type\n";
  const struct {
    std::string location;
    std::string shown;
    std::string message;
  } cases[] = {
      {"gopher://x/http://y", "gopher://x/http://y/", not_http},
      {"foo://x/ftp://y/", "foo://x/ftp://y/", not_http},
      {"ftp:///x", "ftp:///x/", parse_error},
      {"see http://host", "see http://host/", parse_error},
      {"http://host:99999/", "http://host:99999/", parse_error},
      {"http:///dir", "http:///dir/", parse_error},
      {"http://" + std::string(257, 'h') + "/", "http://" + std::string(257, 'h') + "/",
       parse_error},
      {"http://h/" + std::string(2047, 'p'), "http://h/" + std::string(2047, 'p') + "/",
       parse_error},
      {"http://" + std::string(129, 'u') + "@h/", "http://" + std::string(129, 'u') + "@h/",
       parse_error},
      {"http://u:" + std::string(129, 'p') + "@h/", "http://u:***@h/", parse_error},
  };
  for (const auto& c : cases) {
    Connection_Run run(c.location);
    EXPECT_EQ(run.result, -1) << c.location;
    EXPECT_EQ(run.console.str(), "Update from " + c.shown + "\n" + c.message) << c.location;
    EXPECT_EQ(run.log.str(), run.console.str());
    EXPECT_EQ(run.connected.source, nullptr);
  }
}

TEST(Connect_Server, TheSessionCarriesTheRunsAgentAndProxySettings) {
  Run_Options options;
  options.AgentText = "Agent/2";
  options.ConnectionType = 0;
  options.Proxy = "proxy.example:3128";
  options.User = "";
  options.Password = "secret";
  Connection_Run run("http://host/", options);
  ASSERT_EQ(run.result, 0);
  const Internet_Session& session = *run.connected.session;
  EXPECT_EQ(session.Agent(), "Agent/2");
  EXPECT_EQ(session.Connection_Type(), 0);
  EXPECT_EQ(session.Proxy(), "proxy.example:3128");
  EXPECT_EQ(run.console.str().find("secret"), std::string::npos);
}

TEST(Connect_Server, CredentialsOfTheUrlReachTheHttpServerButNotTheAnnouncement) {
  Test_Dir dir;
  std::string root = Sub_Dir(dir.Path(), "root");
  Loopback_Server server("http_server.py", root, dir.Path(), {"--auth", "reader:s3cret"});
  std::string content = Put_File(root, "/av/kavrel32.lst", "list");
  Connection_Run run("http://reader:s3cret@" + server.Address() + "/av");
  ASSERT_EQ(run.result, 0);
  EXPECT_EQ(run.console.str(), "Update from http://reader:***@" + server.Address() + "/av/\n");
  File_Source& source = *run.connected.source;
  ASSERT_EQ(source.Open(run.connected.remote_dir + "kavrel32.lst"), 0);
  EXPECT_EQ(Read_All(source.Get_Stream()), content);
  // "reader:s3cret" in base64
  EXPECT_EQ(server.Count("[\"Authorization\", \"Basic cmVhZGVyOnMzY3JldA==\"]"), 1u);
}

TEST(Connect_Server, FtpLocationsLogInWhenConnected) {
  Test_Dir dir;
  std::string root = Sub_Dir(dir.Path(), "root");
  Loopback_Server server("ftp_server.py", root, Sub_Dir(dir.Path(), "open"),
                         {"--user", "reader:s3cret"});
  std::string content = Put_File(root, "/pub/kavrel32.lst", "list");

  Connection_Run anonymous("ftp://" + server.Address() + "/pub");
  ASSERT_EQ(anonymous.result, 0);
  EXPECT_EQ(anonymous.connected.service, URL_FTP);
  EXPECT_EQ(anonymous.connected.remote_dir, "/pub/");
  EXPECT_NE(dynamic_cast<Ftp_Source*>(anonymous.connected.source.get()), nullptr);
  EXPECT_EQ(server.Count("\"USER anonymous\""), 1u);

  Connection_Run user("ftp://reader:s3cret@" + server.Address() + "/pub/");
  ASSERT_EQ(user.result, 0);
  EXPECT_EQ(user.console.str(), "Update from ftp://reader:***@" + server.Address() + "/pub/\n");
  EXPECT_EQ(server.Count("\"USER reader\""), 1u);
  File_Source& source = *user.connected.source;
  ASSERT_EQ(source.Open("/pub/kavrel32.lst"), 0);
  EXPECT_EQ(Read_All(source.Get_Stream()), content);

  Loopback_Server refusing("ftp_server.py", root, Sub_Dir(dir.Path(), "refusing"),
                           {"--refuse-login"});
  std::ostringstream console;
  Dual_Output out(&console, nullptr);
  Connected_Location connected;
  EXPECT_THROW(Connect_Server("ftp://" + refusing.Address() + "/", Connection_Run::Direct_Options(),
                              out, connected),
               Internet_Error);
  EXPECT_EQ(console.str(), "Update from ftp://" + refusing.Address() + "/\n");
}
