/*
 * Checks how minisign keys and signature files are read, written and verified, using the vectors
 * of minisign_vectors.h, and how an Ed25519 secret goes through PEM. Vector_Key and Parsed turn
 * the vector texts into objects that Verify_Signature takes together with the message. The tamper
 * tests change one part and look at which Signature_Check comes back. Several parser tests first
 * put a recognisable value into the output argument, to see that a refusal leaves it alone.
 */
#include "trust/minisign.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "minisign_vectors.h"
#include "trust/base64.h"

namespace {

// Uses EXPECT because the ASSERT macros compile only in void functions; after a failed parse the
// key is still returned.
Minisign_Public_Key Vector_Key() {
  Minisign_Public_Key key;
  EXPECT_TRUE(Parse_Public_Key(Minisign_Public_File, key));
  return key;
}

Minisign_Signature Parsed(const std::string& file) {
  Minisign_Signature signature;
  std::string error;
  EXPECT_EQ(Parse_Signature_File(file, signature, error), 0) << error;
  return signature;
}

// Changes the first occurrence only. `from` must occur in `text`: otherwise find gives npos and
// std::string::replace throws std::out_of_range.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

}  // namespace

TEST(Public_Key, ReadsMinisignsFileAndBareLineAndPrintsItsKeyId) {
  const std::string line = "RWSf8GKv8bPQiZGbg/ro0hg0rirkhGGii97nyv0fKcF6Ulkffy6oj+p7";
  for (const std::string& text : {Minisign_Public_File, line, line + "\n", "  " + line + "\r\n\r\n",
                                  Replace(Minisign_Public_File, "\n", "\r\n")}) {
    Minisign_Public_Key key;
    ASSERT_TRUE(Parse_Public_Key(text, key)) << text;
    EXPECT_EQ(Key_Id_Text(key.key_id), "89D0B3F1AF62F09F");
    EXPECT_EQ(Public_Key_Line(key), line);
    // The file form is made from the key alone, so its comment line has to come from the key id.
    EXPECT_EQ(Public_Key_File(key), Minisign_Public_File);
  }
}

TEST(Public_Key, RefusesWhatIsNoMinisignKey) {
  const std::string line = "RWSf8GKv8bPQiZGbg/ro0hg0rirkhGGii97nyv0fKcF6Ulkffy6oj+p7";
  std::string other_algorithm;
  ASSERT_TRUE(Base64_Decode(line, other_algorithm));
  // The algorithm name stands in the first two decoded bytes. Changing one keeps the length and
  // the base64 valid, so only the algorithm check can refuse this text.
  other_algorithm[1] = 'D';
  // Dropping or adding four characters moves the length by one whole base64 group, three bytes, so
  // the text still decodes and the length check has to refuse it.
  const std::string cases[] = {
      "",
      line.substr(4),                      // too short
      line + "AAAA",                       // too long
      "!" + line.substr(1),                // not base64
      "comment\n" + line,                  // no untrusted comment
      Minisign_Public_File + line + "\n",  // three lines
      Base64_Encode(reinterpret_cast<const uint8_t*>(other_algorithm.data()),
                    other_algorithm.size()),
  };
  for (const std::string& text : cases) {
    // The 42 must survive the refusal: a bad text may not leave a half-filled key behind.
    Minisign_Public_Key key{42, {}};
    EXPECT_FALSE(Parse_Public_Key(text, key)) << text;
    EXPECT_EQ(key.key_id, 42u);
  }
}

TEST(Key_Id, IgnoresLetterCaseAndLeadingZeros) {
  struct Case {
    const char* text;
    bool valid;
    Key_Id id;
  };
  // Leading zeros do not count towards the 16 digits that fit in 64 bits, but 189D0B3F1AF62F09F
  // has 17 significant digits and is refused.
  const Case cases[] = {
      {"89D0B3F1AF62F09F", true, 0x89D0B3F1AF62F09Full},
      {"89d0b3f1af62f09f", true, 0x89D0B3F1AF62F09Full},
      {"0089D0B3F1AF62F09F", true, 0x89D0B3F1AF62F09Full},
      {"00000000000000000001", true, 1},
      {"0", true, 0},
      {"", false, 0},
      {"189D0B3F1AF62F09F", false, 0},
      {"89D0B3F1AF62F09G", false, 0},
      {" 1", false, 0},
  };
  for (const Case& c : cases) {
    Key_Id id = 7;
    EXPECT_EQ(Parse_Key_Id(c.text, id), c.valid) << c.text;
    EXPECT_EQ(id, c.valid ? c.id : 7) << c.text;
  }
  // minisign pads no key id: one of fifteen digits shows as fifteen.
  EXPECT_EQ(Key_Id_Text(0x0A643773DAB9A2E2ull), "A643773DAB9A2E2");
  // Zero keeps one digit rather than becoming empty text, which Parse_Key_Id would refuse.
  EXPECT_EQ(Key_Id_Text(0), "0");
}

TEST(Key_Id, ReadsCommaSeparatedLists) {
  // The 99 shows that a successful parse replaces the list instead of adding to it: the result is
  // 10, 11 and 12 alone.
  std::vector<Key_Id> ids{99};
  ASSERT_TRUE(Parse_Key_Id_List(" 0a, B ,00c", ids));
  EXPECT_EQ(ids, (std::vector<Key_Id>{10, 11, 12}));
  // A blank list is valid and means no ids, whereas an empty item beside a comma, as below, is an
  // error.
  ASSERT_TRUE(Parse_Key_Id_List("  ", ids));
  EXPECT_TRUE(ids.empty());
  for (const char* bad : {"a,,b", "a,", ",a", "a b", "x"}) {
    std::vector<Key_Id> untouched{99};
    EXPECT_FALSE(Parse_Key_Id_List(bad, untouched)) << bad;
    EXPECT_EQ(untouched, std::vector<Key_Id>{99});
  }
}

TEST(Minisign_Signature, VerifiesTheStockToolsPrehashedAndLegacySignatures) {
  const Minisign_Public_Key key = Vector_Key();
  const Minisign_Signature prehashed = Parsed(Minisign_Prehashed);
  EXPECT_EQ(prehashed.kind, Signature_Kind::PREHASHED);
  EXPECT_EQ(prehashed.key_id, key.key_id);
  EXPECT_EQ(prehashed.trusted_comment, "timestamp:1800000000\tfile:kavrel32.man\thashed");
  EXPECT_EQ(Verify_Signature(key, prehashed, Minisign_Message), Signature_Check::VALID);

  const Minisign_Signature legacy = Parsed(Minisign_Legacy);
  EXPECT_EQ(legacy.kind, Signature_Kind::LEGACY);
  EXPECT_EQ(Verify_Signature(key, legacy, Minisign_Message), Signature_Check::VALID);

  // Written back exactly as the tool wrote it.
  EXPECT_EQ(Format_Signature_File(prehashed, "signature from minisign secret key"),
            Minisign_Prehashed);
  EXPECT_EQ(
      Verify_Signature(key, Parsed(Replace(Minisign_Prehashed, "\n", "\r\n")), Minisign_Message),
      Signature_Check::VALID);
}

TEST(Minisign_Signature, RefusesEveryTamperedPart) {
  const Minisign_Public_Key key = Vector_Key();
  // A prehashed signature covers a BLAKE2b hash of the message and a legacy one the message
  // itself, so both kinds go through the same changes.
  for (const std::string& file : {Minisign_Prehashed, Minisign_Legacy}) {
    const Minisign_Signature good = Parsed(file);

    std::string message = Minisign_Message;
    // This is the character before the closing line feed: 't' (0x74) becomes 'u' (0x75), which
    // keeps the length and the lines.
    message[message.size() - 2] ^= 1;
    EXPECT_EQ(Verify_Signature(key, good, message), Signature_Check::BAD_SIGNATURE);
    EXPECT_EQ(Verify_Signature(key, good, Minisign_Message + "file 1 00000000 x y\n"),
              Signature_Check::BAD_SIGNATURE);

    Minisign_Signature comment = good;
    // The message signature still fits, so this gets as far as the second signature, which covers
    // the first signature and the trusted comment.
    comment.trusted_comment += "\tversion:99";
    EXPECT_EQ(Verify_Signature(key, comment, Minisign_Message),
              Signature_Check::BAD_COMMENT_SIGNATURE);

    Minisign_Signature global = good;
    global.global_signature[0] ^= 0x80;
    EXPECT_EQ(Verify_Signature(key, global, Minisign_Message),
              Signature_Check::BAD_COMMENT_SIGNATURE);

    Minisign_Signature signature = good;
    // The global signature covers these bytes as well, so both checks would now fail. Expecting
    // BAD_SIGNATURE fixes that the message signature is the one reported.
    signature.signature[10] ^= 1;
    EXPECT_EQ(Verify_Signature(key, signature, Minisign_Message), Signature_Check::BAD_SIGNATURE);

    // A legacy signature passed off as prehashed, and the reverse.
    Minisign_Signature kind = good;
    kind.kind =
        good.kind == Signature_Kind::LEGACY ? Signature_Kind::PREHASHED : Signature_Kind::LEGACY;
    EXPECT_EQ(Verify_Signature(key, kind, Minisign_Message), Signature_Check::BAD_SIGNATURE);

    Minisign_Public_Key other = key;
    other.key_id ^= 1;
    EXPECT_EQ(Verify_Signature(other, good, Minisign_Message), Signature_Check::OTHER_KEY);
    // The right id on another key.
    Minisign_Public_Key forged = key;
    forged.key[3] ^= 1;
    // Any refusal will do, since altered key bytes may not even be a point on the curve.
    EXPECT_NE(Verify_Signature(forged, good, Minisign_Message), Signature_Check::VALID);
  }
}

TEST(Minisign_Signature, RefusesFilesNotInTheFormat) {
  const std::string lines[] = {
      "untrusted comment: signature from minisign secret key",
      "RUSf8GKv8bPQiTWxqZDOnAVnTDqjgq/kc5bYd4rRoEsSY/+NKuT/Qkp2F1SuQP1+HMoyavPNCnuSDrlzZmHu4CPixCzQ"
      "EQ7fiw4=",
      "trusted comment: timestamp:1800000000\tfile:kavrel32.man\thashed",
      "lH4pBsDe0fcD/NxiCu2QsWdICrIpAzgB0nz62aLNbR3Fiwe2/rlDTglr5v2/l5/NVdfOQTd93wFZGY6of3G+Dg==",
  };
  // Joins the four lines, with line `replaced`, counted from 0, exchanged for `with`. An index of
  // -1 matches none and gives the valid file.
  const auto file = [&](int replaced, const std::string& with) {
    std::string text;
    for (int i = 0; i < 4; ++i) text += (i == replaced ? with : lines[i]) + "\n";
    return text;
  };
  std::string algorithm;
  ASSERT_TRUE(Base64_Decode(lines[1], algorithm));
  algorithm[0] = 'X';
  struct Case {
    std::string text;
    const char* error;
  };
  // The cuts at 96 and 84 characters are multiples of four and still decode. They give 72 bytes
  // where algorithm, key id and signature need 2 + 8 + 64 = 74, and 63 where the comment's
  // signature needs 64. In the last case the comment text alone fills SIGNATURE_FILE_MAX.
  const Case cases[] = {
      {"", "0 lines instead of 4"},
      {lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n", "3 lines instead of 4"},
      {file(-1, "") + "\n", "5 lines instead of 4"},
      {file(0, "comment: x"), "the first line is no untrusted comment"},
      {file(1, lines[1].substr(0, 96)), "the second line is no signature"},
      {file(1, "*" + lines[1].substr(1)), "the second line is no signature"},
      {file(1, Base64_Encode(reinterpret_cast<const uint8_t*>(algorithm.data()), algorithm.size())),
       "unknown signature algorithm"},
      {file(2, "comment: x"), "the third line is no trusted comment"},
      {file(3, lines[3].substr(0, 84)), "the fourth line is no signature of the trusted comment"},
      {file(2, "trusted comment: " + std::string(SIGNATURE_FILE_MAX, 'x')),
       "larger than 12288 bytes"},
  };
  for (const Case& c : cases) {
    Minisign_Signature signature;
    std::string error;
    EXPECT_EQ(Parse_Signature_File(c.text, signature, error), -1) << c.error;
    EXPECT_EQ(error, c.error);
  }
  // A last line without its line feed is still a line.
  Minisign_Signature signature;
  std::string error;
  std::string unended = file(-1, "");
  unended.pop_back();
  EXPECT_EQ(Parse_Signature_File(unended, signature, error), 0) << error;
}

TEST(Minisign_Signature, OwnSignaturesVerifyAsTheToolsDo) {
  const Ed25519_Secret secret = Ed25519_Secret::Generate();
  const Minisign_Public_Key key{New_Key_Id(), secret.Public()};
  const Minisign_Signature made = Sign_Message(secret, key.key_id, Minisign_Message, "comment");
  // The round trip through text checks the writer against the parser, so a signed field lost in
  // either makes the verification fail.
  const Minisign_Signature read = Parsed(Format_Signature_File(made, "untrusted"));
  EXPECT_EQ(read.kind, Signature_Kind::PREHASHED);
  EXPECT_EQ(read.trusted_comment, "comment");
  EXPECT_EQ(Verify_Signature(key, read, Minisign_Message), Signature_Check::VALID);
  EXPECT_EQ(Verify_Signature(Vector_Key(), read, Minisign_Message), Signature_Check::OTHER_KEY);
}

TEST(Ed25519_Secret, PemRoundTripsWithAndWithoutPassphrase) {
  const Ed25519_Secret secret = Ed25519_Secret::Generate();
  for (const std::string passphrase : {"", "correct horse"}) {
    const std::string pem = secret.To_Pem(passphrase);
    EXPECT_EQ(Ed25519_Secret::Pem_Is_Encrypted(pem), !passphrase.empty());
    Ed25519_Secret read;
    std::string error;
    ASSERT_EQ(Ed25519_Secret::From_Pem(pem, passphrase, read, error), 0) << error;
    EXPECT_EQ(read.Public(), secret.Public());
    if (!passphrase.empty()) {
      // A fresh object, so that Empty() afterwards shows the failed read stored no key in it.
      Ed25519_Secret refused;
      EXPECT_EQ(Ed25519_Secret::From_Pem(pem, "wrong", refused, error), -1);
      EXPECT_EQ(error, "wrong passphrase, or the key is damaged");
      EXPECT_TRUE(refused.Empty());
    }
  }
  Ed25519_Secret none;
  std::string error;
  EXPECT_EQ(Ed25519_Secret::From_Pem("no key here", "", none, error), -1);
}
