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
      {"https://host/dir/", URL_HTTPS},
      {"x ftp://a https://b", URL_HTTPS},
      {"https://a/?http://b", URL_HTTP},
      {"HTTPS://HOST/DIR", -1},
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
      {"https://host", "https://host/"},
      {" https://host/dir/ ", "https://host/dir/"},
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

TEST(Redact_Url, MasksEveryShapeOfPasswordAndLeavesOrdinaryLocations) {
  const struct {
    const char* url;
    const char* shown;
  } cases[] = {
      {"http://user:secret@host/dir/", "http://user:***@host/dir/"},
      {"ftp://user:p@ss@host/", "ftp://user:***@host/"},
      // a scheme in capitals, as the run prefixes it, and as typed
      {"http://HTTP://user:pw@host/", "http://HTTP://user:***@host/"},
      {"HTTP://user:pw@host/", "HTTP://user:***@host/"},
      {"http://FTP://user:pw@host/pub/", "http://FTP://user:***@host/pub/"},
      // passwords that hold what ends an authority
      {"http://user:pa/ss@host/", "http://user:***@host/"},
      {"http://user:pa?ss@host/", "http://user:***@host/"},
      {"http://user:pa#ss@host/", "http://user:***@host/"},
      {"http://user:a://b@host/", "http://user:***@host/"},
      {"http://user://pw@host/", "http://user:***@host/"},
      {"http://user:p%40ss%2F@host/", "http://user:***@host/"},
      // user names that hold "@", empty parts, locations that do not parse
      {"ftp://me@example.com:pw@host/", "ftp://me@example.com:***@host/"},
      {"http://:pw@host/", "http://:***@host/"},
      {"http://user:@host/", "http://user:***@host/"},
      {"http://user:pw@host:99999/", "http://user:***@host:99999/"},
      {"http://user:pw@", "http://user:***@"},
      {"http://user:pw@[::1]:8080/", "http://user:***@[::1]:8080/"},
      {"http:/user:pw@host/", "http:/user:***@host/"},
      {"a:/user:pw@host/ftp://", "a:/user:***@host/ftp://"},
      // a port and an "@" in the path cannot be told from a password: masking wins
      {"http://host:8080/a@b", "http://host:***@b"},
      // ordinary locations stay as they are
      {"ftp://user@host/", "ftp://user@host/"},
      {"http://user@host:8080/", "http://user@host:8080/"},
      {"http://host:8080/dir/", "http://host:8080/dir/"},
      {"http://host/a:b@c", "http://host/a:b@c"},
      {"http://host/a@b", "http://host/a@b"},
      {"http://HTTP://host/dir/", "http://HTTP://host/dir/"},
      {"http://[::1]:8080/dir/", "http://[::1]:8080/dir/"},
      {"http://host/x?u=ftp://a@b", "http://host/x?u=ftp://a@b"},
      {"C:\\dir\\", "C:\\dir\\"},
      {"/srv/mirror\\", "/srv/mirror\\"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Redact_Url(c.url), c.shown) << c.url;
    EXPECT_EQ(Redact_Url(c.shown), c.shown) << c.url;
  }
}
