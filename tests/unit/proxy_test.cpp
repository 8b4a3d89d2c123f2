// Requests of the remote sources through a proxy, by ConnectionType.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "loopback_server.h"
#include "test_dir.h"
#include "transfer/ftp_source.h"
#include "transfer/http_source.h"
#include "transfer_fixtures.h"

namespace {
class Proxy_Test : public ::testing::Test {
 protected:
  Proxy_Test()
      : root_(Sub_Dir(work_.Path(), "root")),
        origin_("http_server.py", root_, Sub_Dir(work_.Path(), "origin")),
        ftp_("ftp_server.py", root_, Sub_Dir(work_.Path(), "ftp")),
        no_proxy_("no_proxy", nullptr),
        no_proxy_upper_("NO_PROXY", nullptr),
        all_proxy_("all_proxy", nullptr),
        http_proxy_("http_proxy", nullptr),
        ftp_proxy_("ftp_proxy", nullptr) {
    content_ = Put_File(root_, "/dir/x", Pattern(20000));
  }

  std::unique_ptr<Http_Source> Http(const Internet_Session& session) const {
    return std::make_unique<Http_Source>(session, "127.0.0.1",
                                         static_cast<uint16_t>(origin_.Port()), "", "", "/dir/");
  }
  std::unique_ptr<Ftp_Source> Ftp(const Internet_Session& session) const {
    return std::make_unique<Ftp_Source>(session, "127.0.0.1", static_cast<uint16_t>(ftp_.Port()),
                                        "", "", "/dir/");
  }
  std::string Origin_Url(const std::string& path) const {
    return "http://" + origin_.Address() + path;
  }

  Test_Dir work_;
  std::string root_;
  Loopback_Server origin_;
  Loopback_Server ftp_;
  // The machine's own proxy settings must not take part.
  Scoped_Env no_proxy_;
  Scoped_Env no_proxy_upper_;
  Scoped_Env all_proxy_;
  Scoped_Env http_proxy_;
  Scoped_Env ftp_proxy_;
  std::string content_;
};
}  // namespace

TEST_F(Proxy_Test, NamedProxyGetsTheRequestInEitherForm) {
  Loopback_Server proxy("proxy.py", root_, Sub_Dir(work_.Path(), "proxy"));
  for (const std::string& name : {proxy.Address(), "http://" + proxy.Address() + "/"}) {
    Internet_Session session("Agent/2", 2, name, "", "");
    auto source = Http(session);
    ASSERT_EQ(source->Open("/dir/x"), 0) << name;
    EXPECT_EQ(Read_All(source->Get_Stream()), content_);
  }
  auto records = proxy.Records();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& record : records) {
    EXPECT_NE(record.find("\"request_line\": \"GET " + Origin_Url("/dir/x") + " HTTP/1.0\""),
              std::string::npos)
        << record;
    EXPECT_NE(record.find("[\"Accept\", \"application/octet-stream\"]"), std::string::npos);
    EXPECT_NE(record.find("[\"User-Agent\", \"Agent/2\"]"), std::string::npos);
    EXPECT_EQ(record.find("Proxy-Authorization"), std::string::npos);
  }
  EXPECT_EQ(origin_.Count("\"GET /dir/x HTTP/1.0\""), 2u);
}

TEST_F(Proxy_Test, ProxyCredentialsAreSentWhenTheProxyAsksForThem) {
  Loopback_Server proxy("proxy.py", root_, Sub_Dir(work_.Path(), "proxy"),
                        {"--auth", "keeper:pro xy"});
  Internet_Session session("A", 2, proxy.Address(), "keeper", "pro xy");
  auto source = Http(session);
  ASSERT_EQ(source->Open("/dir/x"), 0);
  EXPECT_EQ(Read_All(source->Get_Stream()), content_);
  auto records = proxy.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].find("Proxy-Authorization"), std::string::npos) << records[0];
  // "keeper:pro xy" in base64
  EXPECT_NE(records[1].find("[\"Proxy-Authorization\", \"Basic a2VlcGVyOnBybyB4eQ==\"]"),
            std::string::npos)
      << records[1];
  EXPECT_EQ(origin_.Records().at(0).find("Proxy-Authorization"), std::string::npos);
}

TEST_F(Proxy_Test, APasswordWithoutAUserSetsNoProxyCredentials) {
  Loopback_Server proxy("proxy.py", root_, Sub_Dir(work_.Path(), "proxy"),
                        {"--auth", "keeper:secret"});
  Internet_Session session("A", 2, proxy.Address(), "", "secret");
  auto source = Http(session);
  EXPECT_EQ(source->Open("/dir/x"), -1);
  auto records = proxy.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].find("Proxy-Authorization"), std::string::npos);
}

TEST_F(Proxy_Test, TypeZeroUsesTheEnvironmentsProxyAndTypeOneIgnoresIt) {
  Loopback_Server proxy("proxy.py", root_, Sub_Dir(work_.Path(), "proxy"));
  Scoped_Env http_proxy("http_proxy", ("http://" + proxy.Address()).c_str());
  Internet_Session configured("A", 0, "ignored:1", "", "");
  ASSERT_EQ(Http(configured)->Open("/dir/x"), 0);
  EXPECT_EQ(proxy.Records().size(), 1u);

  Internet_Session direct("A", 1, "ignored:1", "", "");
  ASSERT_EQ(Http(direct)->Open("/dir/x"), 0);
  EXPECT_EQ(proxy.Records().size(), 1u);
  EXPECT_EQ(origin_.Records().size(), 2u);
}

TEST_F(Proxy_Test, FtpThroughTheProxyIsAnHttpRequestForTheFtpUrl) {
  Loopback_Server proxy("proxy.py", root_, Sub_Dir(work_.Path(), "proxy"));
  Internet_Session session("A", 2, proxy.Address(), "", "");
  auto source = Ftp(session);
  ASSERT_EQ(source->Open("/dir/x"), 0);
  EXPECT_EQ(source->Get_Length(), 20000);
  EXPECT_EQ(Read_All(source->Get_Stream()), content_);
  source->Name = "/dir/x";
  SYSTEMTIME time;
  ASSERT_EQ(source->Get_File_Time(time), 0);
  Expect_Test_File_Time(time);
  EXPECT_EQ(source->Open("/dir/missing"), -1);
  EXPECT_FALSE(source->Is_Open());

  std::string ftp_url = "ftp://" + ftp_.Address() + "/%2Fdir/x";
  EXPECT_EQ(proxy.Count("\"GET " + ftp_url + " HTTP/1.0\""), 1u);
  EXPECT_EQ(proxy.Count("\"HEAD " + ftp_url + " HTTP/1.0\""), 1u);
}

TEST_F(Proxy_Test, ARefusingProxyIsAnInternetError) {
  Loopback_Server proxy("proxy.py", root_, Sub_Dir(work_.Path(), "proxy"), {"--refuse"});
  Internet_Session session("A", 2, proxy.Address(), "", "");
  EXPECT_THROW(Http(session)->Open("/dir/x"), Internet_Error);
  EXPECT_THROW(Ftp(session), Internet_Error);
  Internet_Session nowhere("A", 2, "127.0.0.1:" + std::to_string(Refusing_Port()), "", "");
  EXPECT_THROW(Http(nowhere)->Open("/dir/x"), Internet_Error);
}
