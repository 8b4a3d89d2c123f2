#include "transfer/url.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(Get_Url_Kind, ClassifiesByTheFirstTestThatMatches) {
  const struct {
    const char* text;
    int kind;
  } cases[] = {
      {"http://host/dir/", URL_HTTP},
      {"ftp://host/pub", URL_FTP},
      {"\\\\server\\share", URL_PATH},
      {"C:\\Product", URL_PATH},
      {"http://host/C:\\x", URL_PATH},
      {"x ftp://a http://b", URL_HTTP},
      {"see http://host", URL_HTTP},
      {"HTTP://HOST/DIR", -1},
      {"host/dir", -1},
      {"", -1},
      {"/srv/mirror", URL_PATH},
      {" /srv/mirror", -1},
      {"relative/dir", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(Get_Url_Kind(c.text), c.kind) << c.text;
}

TEST(Normalize_Url, TrimsAndAddsTheKindsSeparator) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"ftp://host/pub", "ftp://host/pub/"},
      {"http://host/dir/", "http://host/dir/"},
      {"http://host", "http://host/"},
      {"\\\\server\\share", "\\\\server\\share\\"},
      {"C:\\Product\\", "C:\\Product\\"},
      {"C:\\Product", "C:\\Product\\"},
      {"  host/dir \t", "host/dir"},
      {"/srv/mirror", "/srv/mirror\\"},
      {"/srv/mirror/", "/srv/mirror/\\"},
  };
  for (const auto& c : cases) {
    std::string text = c.in;
    Normalize_Url(text);
    EXPECT_EQ(text, c.out) << c.in;
  }
}

TEST(User_Agent_Table, HoldsTheSevenTextsWithinTheirSlots) {
  EXPECT_STREQ(User_Agent_Table[1], "Mozilla/4.0 (compatible; MSIE 5.01; Windows NT 5.0)");
  EXPECT_STREQ(User_Agent_Table[3], "Opera/7.5 (Windows NT 5.1; U)  [en]");
  size_t longest = 0;
  for (int i = 1; i <= 7; ++i) longest = std::max(longest, std::strlen(User_Agent_Table[i]));
  EXPECT_EQ(longest, 98u);
}

TEST(Redact_Url, HidesOnlyThePassword) {
  EXPECT_EQ(Redact_Url("http://user:secret@host/dir/"), "http://user:***@host/dir/");
  EXPECT_EQ(Redact_Url("ftp://user:p@ss@host/"), "ftp://user:***@host/");
  EXPECT_EQ(Redact_Url("ftp://user@host/"), "ftp://user@host/");
  EXPECT_EQ(Redact_Url("http://host/a:b@c"), "http://host/a:b@c");
  EXPECT_EQ(Redact_Url("C:\\dir\\"), "C:\\dir\\");
}
