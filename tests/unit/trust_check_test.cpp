#include "trust/trust_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "minisign_vectors.h"

namespace {

// 2027-01-19T00:00:00Z, the start time of the runs below.
constexpr time_t START = 1800316800;

// A publisher's key pair, made with the library's own signer.
struct Test_Key {
  // Must stay declared before `key`: members are initialized in the order of their declaration,
  // and the initializer of `key` takes the public half from `secret`.
  Ed25519_Secret secret = Ed25519_Secret::Generate();
  Minisign_Public_Key key{New_Key_Id(), secret.Public()};

  // `comment` is the trusted comment and is covered by the signature, so two calls with different
  // comments give different signatures for one manifest. The "u" is added only when the file is
  // formatted and is not signed.
  std::string Sign(const std::string& manifest, const std::string& comment = "c") const {
    return Format_Signature_File(Sign_Message(secret, key.key_id, manifest, comment), "u");
  }
};

// Gives a manifest with one file, so that version and expiry are what tells two of them apart. The
// list size 12 is the length of "+a.dll,0000\n", and the file size 4 that of "data". The CRC is
// just a fixed value, which the entry tests below repeat.
std::string Manifest_Text(uint64_t version, int64_t expires, const std::string& extra = "") {
  Manifest manifest;
  manifest.version = version;
  manifest.expires = expires;
  manifest.list_size = 12;
  manifest.list_sha256 = Sha256_Of("+a.dll,0000\n");
  manifest.files.push_back({"a.dll", 4, 0x1234ABCD, Sha256_Of("data")});
  return Write_Manifest(manifest) + extra;
}

// One client with its memory. `state` and `accepted` outlive a Judge call, so the next call meets
// what the last one stored; a new Client remembers nothing.
struct Client {
  Trust_Config config;
  Trust_State state;
  Accepted_Manifest accepted;

  Trust_Verdict Judge(const std::string& signature, const std::string& manifest,
                      time_t start = START) {
    return Accept_Manifest(config, signature, manifest, state, start, accepted);
  }
};

}  // namespace

TEST(Accept_Manifest, AcceptsAManifestOfAConfiguredKeyAndRemembersIt) {
  Test_Key first;
  Test_Key second;
  Client run;
  // The manifest is signed with the second key, so the key has to be found by its id and not by
  // its place in the list.
  run.config.keys = {first.key, second.key};
  const std::string text = Manifest_Text(5, START + 3600);

  const Trust_Verdict verdict = run.Judge(second.Sign(text), text);
  ASSERT_TRUE(verdict.Accepted()) << verdict.line;
  EXPECT_EQ(verdict.line, "");
  EXPECT_EQ(run.accepted.key_id, second.key.key_id);
  EXPECT_EQ(run.accepted.manifest.version, 5u);
  ASSERT_NE(run.accepted.manifest.Find("a.dll"), nullptr);
  EXPECT_EQ(run.accepted.manifest_sha256, Sha256_Of(text));
  EXPECT_FALSE(run.accepted.unchanged);
  // The state holds one record for the signing key, with the version and the hash of the manifest
  // text. The other configured key gets no entry.
  EXPECT_EQ(run.state, (Trust_State{{second.key.key_id, {5, Sha256_Of(text)}}}));

  // The same manifest again is the one accepted last time.
  ASSERT_TRUE(run.Judge(second.Sign(text, "signed anew"), text).Accepted());
  // The new trusted comment gives another signature, so `unchanged` must depend on the manifest's
  // bytes and not on the signature file.
  EXPECT_TRUE(run.accepted.unchanged);
}

TEST(Accept_Manifest, AcceptsTheStockToolsSignaturesPrehashedAndLegacy) {
  Client run;
  Minisign_Public_Key key;
  ASSERT_TRUE(Parse_Public_Key(Minisign_Public_File, key));
  run.config.keys = {key};
  // Both signatures go to the same client, so the second one meets version 7 as already remembered
  // and passes because the bytes are the same.
  for (const std::string& signature : {Minisign_Prehashed, Minisign_Legacy}) {
    const Trust_Verdict verdict = run.Judge(signature, Minisign_Message);
    EXPECT_TRUE(verdict.Accepted()) << verdict.line;
    EXPECT_EQ(run.accepted.manifest.version, 7u);
  }
}

TEST(Accept_Manifest, RefusesEachForgeryWithItsCodeAndLine) {
  Test_Key key;
  Test_Key stranger;
  const std::string id = Key_Id_Text(key.key.key_id);
  const std::string text = Manifest_Text(5, START + 3600);
  const std::string signature = key.Sign(text);

  std::string edited_comment = signature;
  // The 18 characters are the length of "trusted comment: c". The search passes over the
  // "untrusted comment: u" line because that ends in another letter; with a "c" there, the edit
  // would hit the unsigned comment instead.
  edited_comment.replace(edited_comment.find("trusted comment: c"), 18, "trusted comment: d");
  std::string tampered = text;
  // Changes the size of a.dll from 4 to 5 and leaves the length of the manifest as it was.
  tampered.replace(tampered.find("file 4"), 6, "file 5");
  const std::string malformed = "norvane-manifest 1\nversion 5 \n";

  struct Case {
    const char* what;
    std::string signature;
    std::string manifest;
    uint64_t manifest_max;
    std::string line;
  };
  // Each row breaks one thing, except the one that is both forged and malformed and so shows which
  // check comes first. An empty signature counts as 0 lines, and a key that is not configured is
  // reported as unknown, not as a bad signature.
  const Case cases[] = {
      {"unsigned", "", text, MANIFEST_MAX_DEFAULT,
       "Error: bad signature: kavrel32.man.minisig: 0 lines instead of 4"},
      {"no signature file", "<html>not found</html>\n", text, MANIFEST_MAX_DEFAULT,
       "Error: bad signature: kavrel32.man.minisig: 1 lines instead of 4"},
      {"stranger", stranger.Sign(text), text, MANIFEST_MAX_DEFAULT,
       "Error: manifest signed by unknown key " + Key_Id_Text(stranger.key.key_id)},
      {"tampered", signature, tampered, MANIFEST_MAX_DEFAULT,
       "Error: bad signature of the manifest by key " + id},
      {"appended", signature, text + "file 1 00000000 " + std::string(64, '0') + " x\n",
       MANIFEST_MAX_DEFAULT, "Error: bad signature of the manifest by key " + id},
      {"comment", edited_comment, text, MANIFEST_MAX_DEFAULT,
       "Error: bad signature of the trusted comment by key " + id},
      // Verified before it is parsed: a forged malformed manifest is a bad signature.
      {"forged and malformed", signature, malformed, MANIFEST_MAX_DEFAULT,
       "Error: bad signature of the manifest by key " + id},
      {"signed but malformed", key.Sign(malformed), malformed, MANIFEST_MAX_DEFAULT,
       "Error: malformed manifest: line 2: bad version record"},
      {"too large", signature, text, text.size() - 1,
       "Error: manifest larger than ManifestMax (" + std::to_string(text.size() - 1) + " bytes)"},
  };
  for (const Case& c : cases) {
    // A new client for each row, so that an entry in its state could come only from the manifest
    // being refused.
    Client run;
    run.config.keys = {key.key};
    run.config.manifest_max = c.manifest_max;
    const Trust_Verdict verdict = run.Judge(c.signature, c.manifest);
    EXPECT_EQ(verdict.code, TRUST_REFUSED) << c.what;
    EXPECT_EQ(verdict.line, c.line) << c.what;
    EXPECT_TRUE(run.state.empty()) << c.what;
  }
  Client fits;
  fits.config.keys = {key.key};
  // The limit is inclusive: a manifest of exactly this size passes, while the table's row with a
  // limit one byte lower was refused.
  fits.config.manifest_max = text.size();
  EXPECT_TRUE(fits.Judge(signature, text).Accepted());
}

TEST(Accept_Manifest, RefusesARevokedKeyWrittenAnyWay) {
  Test_Key key;
  const std::string text = Manifest_Text(1, START + 60);
  // Leading zeros and lower case must not hide a key from the revoked list.
  std::string lower = "00" + Key_Id_Text(key.key.key_id);
  // The cast matters because std::tolower is undefined for negative values other than EOF, and
  // plain char may be signed.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  Client run;
  run.config.keys = {key.key};
  // The key is now both configured and revoked, and being revoked has to win. It stands second,
  // after a blank, so the whole list must be read.
  ASSERT_TRUE(Parse_Key_Id_List("1, " + lower, run.config.revoked));
  const Trust_Verdict verdict = run.Judge(key.Sign(text), text);
  EXPECT_EQ(verdict.code, TRUST_REFUSED);
  EXPECT_EQ(verdict.line, "Error: manifest signed by revoked key " + Key_Id_Text(key.key.key_id));
  EXPECT_TRUE(run.state.empty());
}

TEST(Accept_Manifest, RefusesRollbackConflictAndExpiry) {
  Test_Key key;
  const std::string id = Key_Id_Text(key.key.key_id);
  Client run;
  run.config.keys = {key.key};
  const std::string current = Manifest_Text(5, START + 3600);
  ASSERT_TRUE(run.Judge(key.Sign(current), current).Accepted());
  // Kept to show at the end that none of the four refusals below changed the memory.
  const Trust_State remembered = run.state;

  // Expires later than the current manifest, so the lower version is the only ground for refusal.
  const std::string older = Manifest_Text(4, START + 7200);
  Trust_Verdict verdict = run.Judge(key.Sign(older), older);
  EXPECT_EQ(verdict.code, TRUST_STALE);
  EXPECT_EQ(verdict.line, "Error: rollback from version 5 to 4 by key " + id);

  // The same version with another expiry gives other bytes, so the remembered hash no longer fits.
  // This is TRUST_REFUSED, unlike the rollback, which is TRUST_STALE.
  const std::string conflicting = Manifest_Text(5, START + 7200);
  verdict = run.Judge(key.Sign(conflicting), conflicting);
  EXPECT_EQ(verdict.code, TRUST_REFUSED);
  EXPECT_EQ(verdict.line,
            "Error: manifest version 5 by key " + id + " differs from the one accepted before");

  // Version 6 would be an update, so only the expiry, one second before the start, stops it.
  const std::string expired = Manifest_Text(6, START - 1);
  verdict = run.Judge(key.Sign(expired), expired);
  EXPECT_EQ(verdict.code, TRUST_STALE);
  EXPECT_EQ(verdict.line, "Error: manifest expired on 2027-01-18T23:59:59Z");

  // The manifest accepted before expires too; being unchanged does not keep it fresh.
  verdict = run.Judge(key.Sign(current), current, START + 3601);
  // The current manifest is valid until START + 3600 and is judged one second after that.
  EXPECT_EQ(verdict.code, TRUST_STALE);
  EXPECT_EQ(run.state, remembered);
}

TEST(Accept_Manifest, ExpiryCountsFromTheStartTimeAndCanBeTurnedOff) {
  Test_Key key;
  // Expiring at the very second of the start is still in time; the test above shows that one
  // second earlier is not.
  const std::string at_start = Manifest_Text(1, START);
  Client run;
  run.config.keys = {key.key};
  EXPECT_TRUE(run.Judge(key.Sign(at_start), at_start).Accepted());

  const std::string expired = Manifest_Text(2, START - 86400);
  // Turns off the expiry check alone. The manifest expired a day before the start, yet it is
  // accepted and raises the remembered version from 1 to 2 like any other.
  run.config.check_expiry = false;
  EXPECT_TRUE(run.Judge(key.Sign(expired), expired).Accepted());
  EXPECT_EQ(run.state.at(key.key.key_id).version, 2u);
}

TEST(Accept_Manifest, ARememberedStateNeverBlocksANewerManifest) {
  Test_Key key;
  Client run;
  run.config.keys = {key.key};
  // Remembered from a manifest that has long expired, and of other bytes.
  run.state[key.key.key_id] = {5, Sha256_Of("an old manifest")};
  const std::string newer = Manifest_Text(6, START + 60);
  ASSERT_TRUE(run.Judge(key.Sign(newer), newer).Accepted());
  // The record is replaced as a whole. The old hash counts only against a manifest of the same
  // version, so it cannot hold back version 6.
  EXPECT_EQ(run.state.at(key.key.key_id), (Trust_Record{6, Sha256_Of(newer)}));
}

TEST(Accept_Manifest, RotationNeverTakesAVersionBelowTheHighestOfAnyKeyNotRevoked) {
  Test_Key old_key;
  Test_Key new_key;
  const std::string old_id = Key_Id_Text(old_key.key.key_id);
  const std::string new_id = Key_Id_Text(new_key.key.key_id);
  Client run;
  run.config.keys = {old_key.key, new_key.key};
  const std::string by_old = Manifest_Text(5, START + 60);
  ASSERT_TRUE(run.Judge(old_key.Sign(by_old), by_old).Accepted());

  // The next key goes on counting; starting again below is a rollback.
  const std::string restarted = Manifest_Text(1, START + 60);
  Trust_Verdict verdict = run.Judge(new_key.Sign(restarted), restarted);
  EXPECT_EQ(verdict.code, TRUST_STALE);
  EXPECT_EQ(verdict.line,
            "Error: rollback from version 5 of key " + old_id + " to 1 by key " + new_id);
  const std::string other_five = Manifest_Text(5, START + 120);
  verdict = run.Judge(new_key.Sign(other_five), other_five);
  EXPECT_EQ(verdict.code, TRUST_REFUSED);
  EXPECT_EQ(verdict.line, "Error: manifest version 5 by key " + new_id +
                              " differs from the one accepted before from key " + old_id);
  const std::string by_new = Manifest_Text(6, START + 60);
  ASSERT_TRUE(run.Judge(new_key.Sign(by_new), by_new).Accepted());

  // The old key's set replayed: its own count is 5, but the set has moved on to 6.
  verdict = run.Judge(old_key.Sign(by_old), by_old);
  EXPECT_EQ(verdict.code, TRUST_STALE);
  EXPECT_EQ(verdict.line,
            "Error: rollback from version 6 of key " + new_id + " to 5 by key " + old_id);
  // The same manifest signed by either key is the one accepted.
  ASSERT_TRUE(run.Judge(old_key.Sign(by_new), by_new).Accepted());
  EXPECT_TRUE(run.accepted.unchanged);
  EXPECT_EQ(run.state, (Trust_State{{old_key.key.key_id, {6, Sha256_Of(by_new)}},
                                    {new_key.key.key_id, {6, Sha256_Of(by_new)}}}));
}

TEST(Accept_Manifest, ARevokedKeysVersionsDropOut) {
  Test_Key leaked;
  Test_Key backup;
  Client run;
  run.config.keys = {leaked.key, backup.key};
  // Whoever holds the leaked key pushes the count far up before it is revoked.
  const std::string inflated = Manifest_Text(1000000, START + 60);
  ASSERT_TRUE(run.Judge(leaked.Sign(inflated), inflated).Accepted());
  const std::string by_backup = Manifest_Text(7, START + 60);
  EXPECT_EQ(run.Judge(backup.Sign(by_backup), by_backup).code, TRUST_STALE);

  run.config.revoked = {leaked.key.key_id};
  EXPECT_EQ(run.Judge(leaked.Sign(inflated), inflated).code, TRUST_REFUSED);
  ASSERT_TRUE(run.Judge(backup.Sign(by_backup), by_backup).Accepted());
  EXPECT_FALSE(run.accepted.unchanged);
  EXPECT_EQ(run.state, (Trust_State{{backup.key.key_id, {7, Sha256_Of(by_backup)}}}));
  const std::string older = Manifest_Text(6, START + 60);
  EXPECT_EQ(run.Judge(backup.Sign(older), older).code, TRUST_STALE);
}

TEST(Trust_Checks, TheListFileMustMatchItsRecord) {
  Manifest manifest;
  manifest.list_size = 12;
  manifest.list_sha256 = Sha256_Of("+a.dll,0000\n");
  EXPECT_TRUE(Check_List_File(manifest, 12, Sha256_Of("+a.dll,0000\n")).Accepted());

  // The hash is right and only the size is wrong, 13 instead of 12, so the line must name the
  // size.
  Trust_Verdict verdict = Check_List_File(manifest, 13, Sha256_Of("+a.dll,0000\n"));
  EXPECT_EQ(verdict.code, TRUST_REFUSED);
  EXPECT_EQ(verdict.line,
            "Error: list file size mismatch: kavrel32.lst has 13 bytes, the manifest 12");
  // This text is also 12 bytes long and differs in its last digit, which only the hash can show.
  verdict = Check_List_File(manifest, 12, Sha256_Of("+a.dll,0001\n"));
  EXPECT_EQ(verdict.code, TRUST_REFUSED);
  EXPECT_EQ(verdict.line, "Error: list file hash mismatch: kavrel32.lst");
}

TEST(Trust_Checks, EachListedEntryNeedsItsRecordWithTheSameCrc) {
  Manifest manifest;
  std::string error;
  ASSERT_EQ(Parse_Manifest(Manifest_Text(1, START), manifest, error), 0) << error;
  const Manifest_File* record = nullptr;
  EXPECT_TRUE(Check_Entry(manifest, "a.dll", 0x1234ABCD, record).Accepted());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->name, "a.dll");

  Trust_Verdict verdict = Check_Entry(manifest, "a.dll", 0x1234ABCE, record);
  EXPECT_EQ(verdict.code, TRUST_REFUSED);
  EXPECT_EQ(verdict.line, "Error: list file and manifest differ in the CRC of a.dll");
  // The pointer set by the successful call must be cleared on refusal, so that a caller cannot go
  // on with the record of an earlier entry.
  EXPECT_EQ(record, nullptr);
  verdict = Check_Entry(manifest, "b\x01.dll", 0, record);
  EXPECT_EQ(verdict.code, TRUST_REFUSED);
  // The control byte \x01 is shown as "?", so a name from the list file cannot put control
  // characters into the message.
  EXPECT_EQ(verdict.line, "Error: no manifest record for b?.dll");
}

TEST(Trust_Checks, ADownloadMustHaveTheRecordsSizeAndHashes) {
  const Manifest_File record{"a.dll", 4, 0x1234ABCD, Sha256_Of("data")};
  EXPECT_TRUE(Check_Downloaded_File(record, 4, 0x1234ABCD, Sha256_Of("data")).Accepted());
  struct Case {
    uint64_t size;
    uint32_t crc;
    std::string content;
    const char* line;
  };
  // The size is compared first and has its own line, while a wrong SHA-256 and a wrong CRC-32
  // share the hash line. "dat4" keeps the length of 4, so it gets past the size check.
  const Case cases[] = {
      {5, 0x1234ABCD, "data", "Error: file size mismatch: a.dll has 5 bytes, the manifest 4"},
      // The forgery CRC-32 cannot tell: same size and CRC-32, other bytes.
      {4, 0x1234ABCD, "dat4", "Error: file hash mismatch: a.dll"},
      {4, 0x1234ABCE, "data", "Error: file hash mismatch: a.dll"},
  };
  for (const Case& c : cases) {
    const Trust_Verdict verdict =
        Check_Downloaded_File(record, c.size, c.crc, Sha256_Of(c.content));
    // A bad download has its own code, apart from the TRUST_REFUSED given for a bad manifest or
    // list file.
    EXPECT_EQ(verdict.code, TRUST_FILE_MISMATCH) << c.line;
    EXPECT_EQ(verdict.line, c.line);
  }
}
