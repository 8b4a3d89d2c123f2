/*
 * Checks that cutting by content gives fixed, repeatable boundaries, both in memory and through a
 * file descriptor. Cut_Memory calls Cut again and again on what is left of a string and gathers
 * the lengths; Cut_Path gathers the same from the callback of Cut_File, so the two lists can be
 * compared. Offsets turns lengths into boundary positions for the test that edits its data. The
 * inputs come from fixed seeds, which is why exact lengths can be written down here.
 */
#include "chunk/cutter.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <numeric>
#include <vector>

#include "chunk_test_data.h"
#include "platform/file_io.h"
#include "test_dir.h"

namespace {

std::vector<size_t> Cut_Memory(const std::string& data, const Chunk_Params& params) {
  const Chunk_Cutter cutter(params);
  std::vector<size_t> lengths;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  // The loop ends only if Cut returns at least 1 for a non-empty input; a length of 0 would repeat
  // the same start forever. Empty data skips the loop and gives no lengths.
  for (size_t start = 0; start < data.size();) {
    const size_t length = cutter.Cut(bytes + start, data.size() - start);
    lengths.push_back(length);
    start += length;
  }
  return lengths;
}

struct Cut_Result {
  std::vector<size_t> lengths;
  std::vector<Sha256_Digest> hashes;
};

// Cuts the file at path and checks each chunk as it arrives: the offsets must follow on without
// gap or overlap, and the digest handed over must equal one computed here from the chunk's bytes.
// The data is hashed inside the callback, so nothing here relies on chunk.data staying valid after
// it returns.
Cut_Result Cut_Path(const std::string& path, const Chunk_Params& params) {
  File_Descriptor file;
  EXPECT_EQ(Open_Regular_File(path, file), 0) << path;
  Cut_Result result;
  uint64_t expected_offset = 0;
  EXPECT_EQ(Cut_File(file.Get(), params,
                     [&](const Cut_Chunk& chunk) {
                       EXPECT_EQ(chunk.offset, expected_offset);
                       expected_offset += chunk.size;
                       result.lengths.push_back(chunk.size);
                       result.hashes.push_back(Sha256_Of(std::string_view(
                           reinterpret_cast<const char*>(chunk.data), chunk.size)));
                       EXPECT_EQ(result.hashes.back(), chunk.sha256);
                     }),
            0);
  return result;
}

// The boundaries' offsets, from the lengths.
std::vector<size_t> Offsets(const std::vector<size_t>& lengths) {
  std::vector<size_t> offsets;
  size_t at = 0;
  // Running sums: lengths {3, 4, 5} give {3, 7, 12}. The last entry is the size of the data, and
  // since lengths are positive the result is sorted, which the binary search further down needs.
  for (size_t length : lengths) offsets.push_back(at += length);
  return offsets;
}

}  // namespace

TEST(Chunk_Cutter, GearTableComesFromItsDocumentedSeed) {
  // Computed apart from this code: the SHA-256 of "norvane gear" and the byte, first 8 bytes.
  EXPECT_EQ(Gear_Table()[0], 0x26911a66e4022d76u);
  EXPECT_EQ(Gear_Table()[1], 0x4ce99e74a0167443u);
  EXPECT_EQ(Gear_Table()[255], 0x200f08f80d6b3900u);
  // A mask must have exactly the asked number of one bits, all of them within bits 15 to 62: the
  // top bit and the low 15 bits stay clear.
  for (unsigned bits : {5u, 13u, 14u, 25u}) {
    const uint64_t mask = Gear_Mask(bits);
    EXPECT_EQ(std::popcount(mask), static_cast<int>(bits));
    EXPECT_EQ(mask >> 63, 0u) << bits;
    EXPECT_EQ(mask & 0x7FFF, 0u) << bits;
  }
}

TEST(Chunk_Cutter, CutsWhereTheReferenceCutterDoes) {
  // The lengths a reader written from the format's description finds in the same bytes
  // (tests/e2e/chunk_oracle.py).
  const std::string data = Xorshift_Bytes(65536, 0x9E3779B97F4A7C15);
  // Each length but the last lies between 256 and 4096. The closing 192 is below the minimum
  // because the data simply ends there.
  const std::vector<size_t> level2 = {
      1176, 1200, 1538, 757,  708,  552,  1214, 531,  1664, 1705, 1157, 1222, 356,  1033, 1060,
      651,  1368, 2570, 1489, 1164, 1412, 344,  1141, 1499, 886,  1558, 1223, 1693, 1606, 1455,
      437,  1032, 2737, 652,  1112, 1167, 1230, 1477, 567,  976,  546,  1612, 1351, 1051, 1033,
      1163, 1079, 1317, 1123, 1259, 478,  791,  1107, 1964, 1463, 688,  192};
  EXPECT_EQ(Cut_Memory(data, Chunk_Params{256, 1024, 4096, 2}), level2);
  // The same bytes under other sizes and level 1. The number of chunks, the first eight lengths
  // and the last one are pinned instead of the whole list.
  const std::vector<size_t> level1 = Cut_Memory(data, Chunk_Params{64, 512, 2048, 1});
  ASSERT_EQ(level1.size(), 100u);
  EXPECT_EQ(std::vector<size_t>(level1.begin(), level1.begin() + 8),
            (std::vector<size_t>{116, 507, 553, 562, 187, 616, 840, 470}));
  EXPECT_EQ(level1.back(), 359u);
}

TEST(Chunk_Cutter, EveryChunkKeepsItsBoundsAndTheFileIsCoveredOnce) {
  // The odd 12345 bytes keep the size from being a multiple of the chunk sizes. With minimum and
  // maximum both 64, for example, the data ends in a chunk of 57 bytes.
  const std::string data = Xorshift_Bytes(3 * 1024 * 1024 + 12345, 7);
  for (const Chunk_Params& params :
       {Chunk_Params_For(4096), Chunk_Params_For(16384), Chunk_Params_For(65536),
        Chunk_Params{64, 64, 64, 0}, Chunk_Params{1000, 4096, 5000, 3}}) {
    SCOPED_TRACE(Chunk_Params_Text(params));
    const std::vector<size_t> lengths = Cut_Memory(data, params);
    EXPECT_EQ(std::accumulate(lengths.begin(), lengths.end(), size_t{0}), data.size());
    for (size_t i = 0; i < lengths.size(); ++i) {
      EXPECT_LE(lengths[i], params.max_size);
      // The last chunk is exempt from the minimum, since it takes whatever is left.
      if (i + 1 < lengths.size()) {
        EXPECT_GE(lengths[i], params.min_size);
      }
    }
    // Normalized chunking keeps the mean near the average asked for: a mask of the wrong
    // width halves or doubles it.
    const double mean = static_cast<double>(data.size()) / static_cast<double>(lengths.size());
    // With minimum equal to maximum the length is fixed and content has no say, so the mean tells
    // nothing. For an average of 4096 the limits are 3276.8 and 6144.
    if (params.min_size < params.max_size) {
      EXPECT_GT(mean, 0.8 * params.avg_size);
      EXPECT_LT(mean, 1.5 * params.avg_size);
    }
  }
  // Short inputs: nothing, less than a minimum, a uniform run that never cuts by content.
  const Chunk_Params params = Chunk_Params_For(4096);
  EXPECT_TRUE(Cut_Memory("", params).empty());
  // An input shorter than the minimum comes back as one chunk of its whole length.
  EXPECT_EQ(Cut_Memory(std::string(1000, 'x'), params), std::vector<size_t>{1000});
  const std::vector<size_t> zeros = Cut_Memory(std::string(100000, '\0'), params);
  EXPECT_EQ(std::accumulate(zeros.begin(), zeros.end(), size_t{0}), 100000u);
}

TEST(Chunk_Cutter, AnInsertionOrRemovalMovesOnlyTheBoundariesNearIt) {
  const Chunk_Params params = Chunk_Params_For(4096);
  const std::string data = Xorshift_Bytes(512 * 1024, 11);
  const std::vector<size_t> before = Offsets(Cut_Memory(data, params));
  const size_t at = 100000;
  for (const std::string& edited :
       {data.substr(0, at) + "a few inserted bytes" + data.substr(at),
        data.substr(0, at) + data.substr(at + 777)}) {
    const std::vector<size_t> after = Offsets(Cut_Memory(edited, params));
    // Signed on purpose: the insertion gives +20 and the removal -777, which an unsigned
    // difference could not hold.
    const auto shift = static_cast<long>(edited.size()) - static_cast<long>(data.size());
    // Every boundary from two chunks past the edit on is found again, moved by the edit.
    size_t kept = 0;
    size_t later = 0;
    for (size_t offset : before) {
      // Boundaries before the edit, and those less than two maximum chunk lengths after it, are
      // passed over, because the cutter needs some distance to fall back into step with the old
      // boundaries.
      if (offset < at + 2 * params.max_size) continue;
      ++later;
      // An old boundary at 200000 is looked for at 200020 after the insertion and at 199223 after
      // the removal.
      const auto moved = static_cast<size_t>(static_cast<long>(offset) + shift);
      kept += std::binary_search(after.begin(), after.end(), moved) ? 1 : 0;
    }
    // Without this the next check could pass with nothing compared, as 0 equals 0.
    EXPECT_GT(later, 50u);
    EXPECT_EQ(kept, later);
  }
}

TEST(Chunk_Cutter, AFileIsCutAsTheSameBytesInMemoryAcrossItsReadBlocks) {
  Test_Dir dir;
  // Past two of the reader's 1 MiB blocks, so that chunks straddle their seams.
  const std::string data = Xorshift_Bytes(2 * 1024 * 1024 + 300001, 5);
  const std::string path = dir.Write("data.bin", data);
  // The second average is as large as a read block, so chunks there can need bytes from more than
  // one block.
  for (const Chunk_Params& params : {Chunk_Params_For(4096), Chunk_Params_For(1024 * 1024)}) {
    const Cut_Result cut = Cut_Path(path, params);
    EXPECT_EQ(cut.lengths, Cut_Memory(data, params)) << Chunk_Params_Text(params);
  }
  // For an empty file Cut_File still returns 0 and never calls back.
  EXPECT_TRUE(Cut_Path(dir.Write("empty", ""), Chunk_Params_For(4096)).lengths.empty());
}

TEST(Chunk_Params, ValidParametersAreThoseACutterCanUse) {
  EXPECT_TRUE(Valid_Chunk_Params(Chunk_Params_For(16384)));
  // Edges that are still accepted: an average equal to the maximum, level 3, and a maximum exactly
  // at CHUNK_SIZE_LIMIT.
  EXPECT_TRUE(Valid_Chunk_Params(Chunk_Params{64, 256, 256, 3}));
  EXPECT_TRUE(Valid_Chunk_Params(Chunk_Params{64, 2 * 1024 * 1024, CHUNK_SIZE_LIMIT, 0}));
  // In order: a minimum under 64, a minimum above the average, an average that is no power of two,
  // an average of 128, an average above the maximum, a maximum one past the limit, level 4, and
  // default-constructed parameters.
  for (const Chunk_Params& params :
       {Chunk_Params{63, 256, 1024, 2}, Chunk_Params{512, 256, 1024, 2},
        Chunk_Params{64, 1000, 4096, 2}, Chunk_Params{64, 128, 4096, 2},
        Chunk_Params{64, 4096, 2048, 2}, Chunk_Params{64, 4096, CHUNK_SIZE_LIMIT + 1, 2},
        Chunk_Params{64, 4096, 16384, 4}, Chunk_Params{}}) {
    EXPECT_FALSE(Valid_Chunk_Params(params)) << Chunk_Params_Text(params);
  }
  // After the name come minimum, average, maximum and level. An average of 16384 gets a quarter of
  // it as minimum and four times it as maximum.
  EXPECT_EQ(Chunk_Params_Text(Chunk_Params_For(16384)), "fastcdc-gear1 4096 16384 65536 2");
}
