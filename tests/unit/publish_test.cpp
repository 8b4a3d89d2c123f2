#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "publish/secret_key_file.h"
#include "publish/signed_set.h"
#include "test_dir.h"

TEST(Parse_Expiry, TakesCountsOfHoursDaysWeeksAndFutureUtcTimes) {
  const time_t now = 1800316800;  // 2027-01-19T00:00:00Z
  struct Case {
    const char* text;
    bool valid;
    int64_t expires;
  };
  const Case cases[] = {
      {"36h", true, now + 36 * 3600},
      {"14d", true, now + 14 * 86400},
      {"2w", true, now + 14 * 86400},
      {"2027-01-19T00:00:01Z", true, now + 1},
      {"2027-01-19T00:00:00Z", false, 0},  // not after now: clients would refuse it at once
      {"0d", false, 0},
      {"d", false, 0},
      {"14", false, 0},
      {"14m", false, 0},
      {"-1d", false, 0},
      {"1.5d", false, 0},
      {"99999999999999999999d", false, 0},
      {"3000000w", false, 0},  // past the last year the manifest can carry
  };
  for (const Case& c : cases) {
    int64_t expires = 7;
    EXPECT_EQ(Parse_Expiry(c.text, now, expires), c.valid) << c.text;
    EXPECT_EQ(expires, c.valid ? c.expires : 7) << c.text;
  }
}

TEST(Secret_Key_File, RoundTripsWithAPassphraseFromAFileAndRefusesAWrongOne) {
  Test_Dir dir;
  const Publisher_Key key{Ed25519_Secret::Generate(), 0x89D0B3F1AF62F09Full};
  const std::string path = dir.Path() + "/secret.key";
  Write_Secret_Key_File(path, key, "s3cret words");
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  Passphrase_Source source;
  source.file = dir.Write("pass", "s3cret words\r\nignored second line\n");
  Publisher_Key read;
  std::string error;
  ASSERT_EQ(Read_Secret_Key_File(path, source, read, error), 0) << error;
  EXPECT_EQ(read.key_id, key.key_id);
  EXPECT_EQ(read.secret.Public(), key.secret.Public());

  source.file = dir.Write("wrong", "s3cret word\n");
  EXPECT_EQ(Read_Secret_Key_File(path, source, read, error), -1);
  EXPECT_EQ(error, path + ": wrong passphrase, or the key is damaged");
  source.file = dir.Write("empty", "\nsecond\n");
  EXPECT_EQ(Read_Secret_Key_File(path, source, read, error), -1);
  EXPECT_EQ(error, "the passphrase file " + source.file + " begins with an empty line");
}

TEST(Secret_Key_File, AKeyWithoutPassphraseNeedsNoneAndOtherFilesAreRefused) {
  Test_Dir dir;
  const Publisher_Key key{Ed25519_Secret::Generate(), 0xABC};
  const std::string path = dir.Path() + "/plain.key";
  Write_Secret_Key_File(path, key, "");
  Publisher_Key read;
  std::string error;
  ASSERT_EQ(Read_Secret_Key_File(path, Passphrase_Source{}, read, error), 0) << error;
  EXPECT_EQ(read.key_id, 0xABCu);

  const std::string pem = key.secret.To_Pem("");
  const std::string others[] = {pem, "norvane-publish secret key XYZ\n" + pem,
                                "norvane-publish secret key 0000000000000ABC\n"};
  for (const std::string& text : others) {
    const std::string other = dir.Write("other.key", text);
    EXPECT_EQ(Read_Secret_Key_File(other, Passphrase_Source{}, read, error), -1) << text;
  }
  EXPECT_EQ(Read_Secret_Key_File(dir.Path() + "/missing", Passphrase_Source{}, read, error), -1);
  EXPECT_EQ(error, "cannot read " + dir.Path() + "/missing: No such file or directory");
}
