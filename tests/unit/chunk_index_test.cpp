/*
 * Pins the byte layout of a chunk index and the errors its parser reports. Three_Chunks builds one
 * small valid index that both tests serialize with Write_Chunk_Index; the first reads it back
 * field by field, the second damages the bytes, mostly through Put, and expects Parse_Chunk_Index
 * to refuse them.
 */
#include "chunk/chunk_index.h"

#include <gtest/gtest.h>

#include <string>

namespace {

Chunk_Index Three_Chunks() {
  Chunk_Index index;
  index.params = Chunk_Params{256, 1024, 4096, 2};
  index.file_size = 300 + 4096 + 100;
  index.file_sha256 = Sha256_Of("the file");
  // Each entry holds digest, size, stored size and offset. A stored size of 0 means the chunk is
  // kept uncompressed. The offsets stay 0 here because they are not written: the parser has to
  // work them out from the sizes. The last chunk, at 100 bytes, may be under the minimum of 256.
  index.chunks = {{Sha256_Of("a"), 300, 120, 0}, {Sha256_Of("b"), 4096, 0, 0},
                  {Sha256_Of("c"), 100, 99, 0}};
  return index;
}

void Put(std::string& bytes, size_t at, uint64_t value, size_t count) {
  // Lowest byte first, overwriting in place: 1000 in four bytes becomes E8 03 00 00. The caller
  // must keep at + count within the string.
  for (size_t i = 0; i < count; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i) & 0xFF);
}

}  // namespace

TEST(Chunk_Index, ReadsBackWhatItWritesInItsDocumentedLayout) {
  const std::string bytes = Write_Chunk_Index(Three_Chunks());
  // A header of 76 bytes, then 38 for each chunk: a digest of 32 and two sizes of 3. Three chunks
  // make 190 bytes.
  ASSERT_EQ(bytes.size(), 76u + 3 * 38);
  EXPECT_EQ(bytes.substr(0, 12), std::string("NVINDEX1\x01\0\0\0", 12));
  // The second chunk's record: its SHA-256, then 4096 and 0 in three bytes each.
  EXPECT_EQ(bytes.substr(76 + 38 + 32, 6), std::string("\x00\x10\x00\x00\x00\x00", 6));

  Chunk_Index index;
  std::string error;
  ASSERT_EQ(Parse_Chunk_Index(bytes, index, error), 0) << error;
  EXPECT_EQ(index.params, (Chunk_Params{256, 1024, 4096, 2}));
  EXPECT_EQ(index.file_size, 4496u);
  EXPECT_EQ(index.file_sha256, Sha256_Of("the file"));
  ASSERT_EQ(index.chunks.size(), 3u);
  EXPECT_EQ(index.chunks[1].sha256, Sha256_Of("b"));
  // Offsets are sums of the sizes before: 300, then 300 + 4096 = 4396.
  EXPECT_EQ(index.chunks[1].offset, 300u);
  EXPECT_EQ(index.chunks[2].offset, 4396u);
  EXPECT_TRUE(index.chunks[0].Compressed());
  EXPECT_EQ(index.chunks[0].Stored_Size(), 120u);
  EXPECT_FALSE(index.chunks[1].Compressed());
  EXPECT_EQ(index.chunks[1].Stored_Size(), 4096u);

  Chunk_Index empty;
  empty.params = Chunk_Params_For(16384);
  // An index without chunks is valid. Parsing into the index that still holds three chunks also
  // shows that old contents are replaced, not added to.
  ASSERT_EQ(Parse_Chunk_Index(Write_Chunk_Index(empty), index, error), 0) << error;
  EXPECT_TRUE(index.chunks.empty());
}

TEST(Chunk_Index, RefusesWhatNoPublisherWrites) {
  const std::string good = Write_Chunk_Index(Three_Chunks());
  const size_t first = 76;  // the first record
  // Each case starts from the good bytes and names the first error expected. A size of 4097 also
  // upsets the total, yet the chunk's own size is reported, so the check of each chunk must come
  // before that of the sum. A stored size equal to the size, 300 for 300, is refused too:
  // compressed must mean smaller.
  const struct {
    const char* what;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"short", good.substr(0, 75), "not a chunk index"},
      {"magic", "NVINDEX2" + good.substr(8), "not a chunk index"},
      {"algorithm", [&] { auto b = good; Put(b, 8, 2, 4); return b; }(), "unknown cutting algorithm"},
      {"average", [&] { auto b = good; Put(b, 16, 1000, 4); return b; }(), "bad chunk parameters"},
      {"level", [&] { auto b = good; Put(b, 24, 4, 4); return b; }(), "bad chunk parameters"},
      {"torn record", good.substr(0, good.size() - 1), "the size does not fit the count of chunks"},
      {"count", [&] { auto b = good; Put(b, 68, 2, 8); return b; }(),
       "the size does not fit the count of chunks"},
      {"empty chunk", [&] { auto b = good; Put(b, first + 32, 0, 3); return b; }(),
       "chunk 0 has a size the parameters rule out"},
      {"above max", [&] { auto b = good; Put(b, first + 38 + 32, 4097, 3); return b; }(),
       "chunk 1 has a size the parameters rule out"},
      {"below min, not last", [&] { auto b = good; Put(b, first + 32, 255, 3); return b; }(),
       "chunk 0 has a size the parameters rule out"},
      {"stored as large", [&] { auto b = good; Put(b, first + 35, 300, 3); return b; }(),
       "chunk 0 is stored larger than it is"},
      {"file longer", [&] { auto b = good; Put(b, 28, 4497, 8); return b; }(),
       "the chunks add up to less than the file's size"},
      {"file shorter", [&] { auto b = good; Put(b, 28, 4495, 8); return b; }(),
       "the chunks add up to more than the file's size"},
  };
  for (const auto& test : cases) {
    Chunk_Index index;
    // A marker value: a refused parse must leave the caller's index as it was.
    index.file_size = 12345;
    std::string error;
    EXPECT_EQ(Parse_Chunk_Index(test.bytes, index, error), -1) << test.what;
    EXPECT_EQ(error, test.error) << test.what;
    EXPECT_EQ(index.file_size, 12345u) << test.what;
  }
}
