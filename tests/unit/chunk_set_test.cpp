/*
 * Covers the text file that ties chunk indexes to a signed manifest, from its form to its
 * signature to the indexes it names. Header and Index_Line compose texts for the parser tests;
 * Test_Key and Signed_Pair make a matching manifest, chunk file and signature for
 * Accept_Chunk_Set. The last test checks a fetched index against its record. Refusals are compared
 * by their error text, so a change of wording or of the order of checks shows up here.
 */
#include "chunk/chunk_set.h"

#include <gtest/gtest.h>

#include <string>

#include "chunk/chunk_index.h"

namespace {

const std::string Sha_A = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string Sha_B = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// Built from Sha_A, so it has to be defined after it: these constants are initialized from top to
// bottom.
const std::string Header = "norvane-chunks 1\nmanifest 1873 " + Sha_A + " kavrel32.man\n";

// The fields are index size, index digest, file size, file digest and name. The name comes last
// and runs to the line feed, so it may contain blanks. The default of 114 is 76 + 38, an index of
// one chunk.
std::string Index_Line(const std::string& name, const std::string& index_size = "114") {
  return "index " + index_size + " " + Sha_A + " 67108864 " + Sha_B + " " + name + "\n";
}

struct Test_Key {
  // Must stay declared before key, whose initializer reads the public half from it; members are
  // initialized in order of declaration.
  Ed25519_Secret secret = Ed25519_Secret::Generate();
  Minisign_Public_Key key{New_Key_Id(), secret.Public()};

  std::string Sign(const std::string& text) const {
    return Format_Signature_File(Sign_Message(secret, key.key_id, text, "c"), "u");
  }
};

// A manifest of two files and the chunk file a publisher makes for it.
struct Signed_Pair {
  Manifest manifest;
  std::string manifest_bytes;
  Chunk_Set set;

  Signed_Pair() {
    manifest.version = 3;
    manifest.expires = 1800316800;
    manifest.list_sha256 = Sha256_Of("list");
    manifest.files = {{"daily.vdb", 5000000, 0x1234, Sha256_Of("daily")},
                      {"small.txt", 10, 0x5678, Sha256_Of("small")}};
    manifest_bytes = Write_Manifest(manifest);
    // Called once the list of files is complete, and before Judge hands the manifest over.
    EXPECT_TRUE(manifest.Index_Names());
    set.manifest_size = manifest_bytes.size();
    set.manifest_sha256 = Sha256_Of(manifest_bytes);
    // Size and digest repeat the manifest's entry, as acceptance demands. The file small.txt has
    // no record: a chunk file need not cover the whole manifest.
    set.files = {{"daily.vdb", 5000000, Sha256_Of("daily"), 76 + 38, Sha256_Of("index")}};
  }

  Trust_Verdict Judge(const Trust_Config& config, Key_Id signer, const std::string& signature,
                      const std::string& text, Chunk_Set& out) const {
    // Passes the size and digest of the real manifest bytes, against which the claims in the chunk
    // file are judged.
    return Accept_Chunk_Set(config, signer, manifest, manifest_bytes.size(),
                            Sha256_Of(manifest_bytes), signature, text, out);
  }
};

}  // namespace

TEST(Chunk_Set, ReadsTheRecordsAndWritesThemBack) {
  // The names are in ascending byte order, a blank sorting before letters. An index size of 76 is
  // a header without chunks, the smallest there can be.
  const std::string text = Header + Index_Line(" blanks kept ") + Index_Line("daily.vdb") +
                           Index_Line("engine.dll", "76");
  Chunk_Set set;
  std::string error;
  ASSERT_EQ(Parse_Chunk_Set(text, set, error), 0) << error;
  EXPECT_EQ(set.manifest_size, 1873u);
  EXPECT_EQ(Sha256_Hex(set.manifest_sha256), Sha_A);
  ASSERT_EQ(set.files.size(), 3u);
  EXPECT_EQ(set.files[0].name, " blanks kept ");
  const Indexed_File* daily = set.Find("daily.vdb");
  ASSERT_NE(daily, nullptr);
  EXPECT_EQ(daily->index_size, 114u);
  EXPECT_EQ(Sha256_Hex(daily->index_sha256), Sha_A);
  EXPECT_EQ(daily->size, 67108864u);
  EXPECT_EQ(Sha256_Hex(daily->sha256), Sha_B);
  // Names match exactly: neither another case nor a mere beginning of a name is found.
  EXPECT_EQ(set.Find("Daily.vdb"), nullptr);
  EXPECT_EQ(set.Find("engine.dl"), nullptr);
  EXPECT_EQ(Write_Chunk_Set(set), text);

  // Without index records the text is still valid, and the three files read before must be gone
  // from set.
  ASSERT_EQ(Parse_Chunk_Set(Header, set, error), 0) << error;
  EXPECT_TRUE(set.files.empty());
}

TEST(Chunk_Set, RefusesAnythingButItsOneForm) {
  // There is one way to write each value, so a leading zero, a second blank and capital hex digits
  // are all refused. Index sizes must be 76 plus a multiple of 38: 100 leaves 24 over and 38 is
  // too short. Names must rise strictly, which rules out repeats as well.
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "line 1: manifest record missing"},
      {"norvane-chunks 1\n", "line 2: manifest record missing"},
      {"norvane-chunks 2\n", "line 1: not a chunk file of format 1"},
      {Header.substr(0, Header.size() - 1), "line 2: no line feed at its end"},
      {"norvane-chunks 1\n\n", "line 2: empty line"},
      {"norvane-chunks 1\nmanifest 01873 " + Sha_A + " kavrel32.man\n",
       "line 2: bad manifest record"},
      {"norvane-chunks 1\nmanifest 1873 " + Sha_A + " other.man\n", "line 2: bad manifest record"},
      {"norvane-chunks 1\nmanifest 1873  " + Sha_A + " kavrel32.man\n",
       "line 2: bad manifest record"},
      {"norvane-chunks 1\nmanifest 1873 E3" + Sha_A.substr(2) + " kavrel32.man\n",
       "line 2: bad manifest record"},
      {Header + Index_Line("a").replace(0, 5, "chunk"), "line 3: unknown record"},
      {Header + "index 114 " + Sha_A + " " + Sha_B + " a\n", "line 3: bad index record"},
      {Header + "index 114 " + Sha_A + " 5 " + Sha_B + "\n", "line 3: file name refused"},
      {Header + Index_Line(""), "line 3: file name refused"},
      {Header + Index_Line("a,b"), "line 3: file name refused"},
      {Header + Index_Line("sub/a"), "line 3: file name refused"},
      {Header + Index_Line("a", "100"), "line 3: no index has that size"},
      {Header + Index_Line("a", "38"), "line 3: no index has that size"},
      {Header + Index_Line("b") + Index_Line("a"), "line 4: name out of order or twice"},
      {Header + Index_Line("a") + Index_Line("a"), "line 4: name out of order or twice"},
      {Header + Index_Line("a") + "\n", "line 4: empty line"},
  };
  for (const auto& test : cases) {
    Chunk_Set set;
    set.manifest_size = 7;
    std::string error;
    EXPECT_EQ(Parse_Chunk_Set(test.text, set, error), -1) << test.text;
    EXPECT_EQ(error, test.error) << test.text;
    // The marker 7 survives, so a refused text changes nothing in the caller's set.
    EXPECT_EQ(set.manifest_size, 7u);
  }
}

TEST(Accept_Chunk_Set, TakesOnlyAChunkFileTheManifestsKeySignedForThatManifest) {
  Test_Key publisher;
  Test_Key other;
  Trust_Config config;
  // Both keys are trusted, so the refusal of the other key below can only come from comparing it
  // with the manifest's signer.
  config.keys = {other.key, publisher.key};
  const Signed_Pair pair;
  const std::string text = Write_Chunk_Set(pair.set);

  Chunk_Set set;
  Trust_Verdict verdict = pair.Judge(config, publisher.key.key_id, publisher.Sign(text), text, set);
  ASSERT_TRUE(verdict.Accepted()) << verdict.line;
  ASSERT_EQ(set.files.size(), 1u);
  EXPECT_EQ(set.files[0].name, "daily.vdb");

  // Judges with the publisher as the manifest's signer, checks that the refusal has the right code
  // and leaves the output empty, and returns the message for the caller to compare.
  const auto refused = [&](const std::string& signature, const std::string& bytes) {
    Chunk_Set untouched;
    const Trust_Verdict judged =
        pair.Judge(config, publisher.key.key_id, signature, bytes, untouched);
    EXPECT_TRUE(untouched.files.empty());
    EXPECT_EQ(judged.code, TRUST_REFUSED);
    return judged.line;
  };
  // A key the client trusts, but not the one that signed the manifest.
  EXPECT_EQ(refused(other.Sign(text), text),
            "Error: chunk file signed by key " + Key_Id_Text(other.key.key_id) +
                ", the manifest by key " + Key_Id_Text(publisher.key.key_id));
  EXPECT_EQ(refused(publisher.Sign(text), text + "index"),
            "Error: bad signature of the chunk file by key " + Key_Id_Text(publisher.key.key_id));
  // rfind with position 0 tests for a prefix; the rest of the message, the detail of what is wrong
  // with the signature, is left open.
  EXPECT_EQ(refused("untrusted comment: x\n", text).rfind("Error: bad signature: kavrel32.chk.minisig: ", 0),
            0u);

  // Signed, but for another manifest, or naming a file otherwise than the manifest does.
  Chunk_Set stale = pair.set;
  // Signed afresh by the right key, so the signature holds and the manifest's digest alone is
  // wrong.
  stale.manifest_sha256 = Sha256_Of("an older manifest");
  const std::string stale_text = Write_Chunk_Set(stale);
  EXPECT_EQ(refused(publisher.Sign(stale_text), stale_text),
            "Error: chunk file made for another manifest");
  // The plus sign turns each lambda into a plain function pointer. Without it the three would have
  // different types and could not share one list. They alter size, digest and name in turn, and a
  // name unknown to the manifest gives the same message as a differing value.
  for (const auto& change : {+[](Indexed_File& file) { file.size += 1; },
                             +[](Indexed_File& file) { file.sha256 = Sha256_Of("other"); },
                             +[](Indexed_File& file) { file.name = "missing.vdb"; }}) {
    Chunk_Set changed = pair.set;
    change(changed.files[0]);
    const std::string changed_text = Write_Chunk_Set(changed);
    EXPECT_EQ(refused(publisher.Sign(changed_text), changed_text),
              "Error: chunk file's record of " + changed.files[0].name +
                  " differs from the manifest's");
  }
  const std::string malformed = text + "index x\n";
  EXPECT_EQ(refused(publisher.Sign(malformed), malformed),
            "Error: malformed chunk file: line 4: bad index record");
}

TEST(Read_Chunk_Index, ChecksTheFetchedBytesAgainstTheRecordBeforeReadingThem) {
  Chunk_Index index;
  index.params = Chunk_Params_For(1024);
  index.file_size = 1500;
  index.file_sha256 = Sha256_Of("file");
  index.chunks = {{Sha256_Of("x"), 1500, 0, 0}};
  const std::string bytes = Write_Chunk_Index(index);
  // Holds the file's size and digest, then those of the serialized index, 114 bytes for its single
  // chunk.
  const Indexed_File record{"daily.vdb", 1500, Sha256_Of("file"), bytes.size(), Sha256_Of(bytes)};

  Chunk_Index read;
  std::string error;
  ASSERT_EQ(Read_Chunk_Index(bytes, record, read, error), 0) << error;
  EXPECT_EQ(read.chunks.size(), 1u);

  std::string flipped = bytes;
  // Byte 80 lies in the first chunk's digest, which begins at 76. The index would still parse, so
  // only the comparison with the recorded digest can catch the change.
  flipped[80] ^= 1;
  EXPECT_EQ(Read_Chunk_Index(flipped, record, read, error), -1);
  EXPECT_EQ(error, "the index of daily.vdb is not the one the chunk file names");
  EXPECT_EQ(Read_Chunk_Index(bytes + "x", record, read, error), -1);
  EXPECT_EQ(error, "the index of daily.vdb is not the one the chunk file names");

  // Named rightly by the record, yet no index, or an index of another file.
  const std::string junk(76 + 38, 'j');
  EXPECT_EQ(Read_Chunk_Index(junk, {"daily.vdb", 1500, Sha256_Of("file"), junk.size(), Sha256_Of(junk)},
                             read, error),
            -1);
  EXPECT_EQ(error, "the index of daily.vdb: not a chunk index");
  Indexed_File other_file = record;
  // The index names the digest of the file it was made for, and that has to agree with the record
  // too.
  other_file.sha256 = Sha256_Of("another file");
  EXPECT_EQ(Read_Chunk_Index(bytes, other_file, read, error), -1);
  EXPECT_EQ(error, "the index of daily.vdb is made for another file");
}
