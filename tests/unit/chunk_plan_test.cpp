/*
 * Follows an update from a local old copy to the new file: Chunk_Holdings finds which chunks of
 * the index local files already hold, Plan_Fetch lists the rest, and Chunk_Assembler writes the
 * file in order from both. Day supplies the old and new data, a committed store and the means to
 * fetch from it. The assembler takes chunks through Give in any order, while Write_Ready writes as
 * far as the chunks at hand allow.
 */
#include "chunk/chunk_plan.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "chunk/chunk_assembler.h"
#include "chunk/chunk_store.h"
#include "chunk_test_data.h"
#include "platform/file_io.h"
#include "test_dir.h"

namespace {

class String_Output : public Chunk_Output {
 public:
  // Appends, so bytes shows the order in which the assembler wrote as well as what it wrote.
  void Write(const unsigned char* data, size_t size) override {
    bytes.append(reinterpret_cast<const char*>(data), size);
  }
  std::string bytes;
};

File_Descriptor Open(const std::string& path) {
  File_Descriptor file;
  EXPECT_EQ(Open_Regular_File(path, file), 0) << path;
  return file;
}

// An installed copy, the day's new version of it published into a store, and the fetched
// chunks as a client gets them from the store.
struct Day {
  Test_Dir dir;
  Chunk_Params params = Chunk_Params_For(4096);
  std::string old_data = Xorshift_Bytes(700000, 21);
  std::string new_data;
  Chunk_Index index;

  Day() {
    new_data = old_data;
    // The edits are applied one after another. This one replaces 50 bytes with 6, so what follows
    // moves back by 44, and the next position, 400000, counts in the shifted data. The final size
    // is 700000 - 44 + 22 + 7000 = 706978.
    new_data.replace(100000, 50, "edited");
    new_data.replace(400000, 0, "inserted in the middle");
    new_data += Xorshift_Bytes(7000, 22);
    dir.Write("old", old_data);
    Chunk_Store store(dir.Path() + "/location", 2);
    std::filesystem::create_directory(dir.Path() + "/location");
    index = store.Store_File(dir.Write("location/daily.vdb", new_data), params);
    // The chunks get their final names at the commit; Fetch would not find them before it.
    store.Commit();
  }

  std::string Fetch(uint32_t position) {
    std::string out;
    std::string error;
    EXPECT_EQ(Load_Stored_Chunk(dir.Path() + "/location", index.chunks[position], params,
                                inflater, out, error),
              0)
        << error;
    return out;
  }

  // Kept as a member so that successive calls of Fetch share one inflater.
  Chunk_Inflater inflater;
};

}  // namespace

TEST(Chunk_Plan, FetchesOnlyWhatNoLocalFileHoldsAndWritesTheFileInOrder) {
  Day day;
  File_Descriptor old_file = Open(day.dir.Path() + "/old");
  Chunk_Holdings holdings(day.index);
  ASSERT_EQ(holdings.Add_Source(old_file.Get()), 0);
  const Fetch_Plan plan = Plan_Fetch(day.index, holdings);

  // Three places changed: each costs a chunk or two, and the appended end.
  EXPECT_GE(plan.fetch.size(), 3u);
  EXPECT_LE(plan.fetch.size(), 8u);
  uint64_t stored = 0;
  uint64_t size = 0;
  for (uint32_t position : plan.fetch) {
    // A negative descriptor marks a chunk that no source holds.
    EXPECT_LT(holdings.At(position).fd, 0);
    stored += day.index.chunks[position].Stored_Size();
    size += day.index.chunks[position].size;
  }
  // fetch_bytes counts chunks as stored, perhaps compressed, while fetch_size counts them
  // unpacked. Only the latter adds up with reused_bytes to the size of the file.
  EXPECT_EQ(plan.fetch_bytes, stored);
  EXPECT_EQ(plan.fetch_size, size);
  EXPECT_EQ(plan.reused_chunks, day.index.chunks.size() - plan.fetch.size());
  EXPECT_EQ(plan.reused_bytes + plan.fetch_size, day.new_data.size());
  EXPECT_EQ(holdings.Held_Bytes(), plan.reused_bytes);
  // The 1000 counts once, the 300 once for each fetched chunk and once more. Five chunks would
  // cost 1000 + stored + 1800.
  EXPECT_EQ(Plan_Cost(plan, 1000, 300), 1000 + stored + 300 * (plan.fetch.size() + 1));
  EXPECT_FALSE(Whole_File_Is_Cheaper(plan, day.new_data.size(), 1000, 300));

  // The fetched chunks arrive last first; each is written once its turn comes.
  String_Output output;
  Chunk_Assembler assembler(day.index, holdings, plan, output);
  // Before anything is given, the local chunks up to the first missing one can be written. Having
  // to wait for a chunk is not an error, so the result is 0 and Next names the awaited position.
  EXPECT_EQ(assembler.Write_Ready(), 0);
  EXPECT_EQ(assembler.Next(), plan.fetch.front());
  for (auto at = plan.fetch.rbegin(); at != plan.fetch.rend(); ++at) {
    ASSERT_TRUE(assembler.Give(*at, day.Fetch(*at)));
    EXPECT_EQ(assembler.Write_Ready(), 0);
  }
  EXPECT_TRUE(assembler.Done());
  EXPECT_EQ(assembler.Written(), day.new_data.size());
  // Compared inside EXPECT_TRUE so that a failure does not print both strings of some 700 KB.
  EXPECT_TRUE(output.bytes == day.new_data);
}

TEST(Chunk_Plan, TakesChunksFromEveryLocalFileAndWeighsTheWholeFile) {
  Day day;
  // A partial download of today's version holds its first half, the installed copy the rest.
  const std::string partial = day.dir.Write("partial", day.new_data.substr(0, 350000));
  File_Descriptor partial_file = Open(partial);
  File_Descriptor old_file = Open(day.dir.Path() + "/old");
  Chunk_Holdings holdings(day.index);
  ASSERT_EQ(holdings.Add_Source(partial_file.Get()), 0);
  // Counted between the two sources, to show that each of them contributes chunks.
  const size_t from_partial = holdings.Held_Chunks();
  ASSERT_EQ(holdings.Add_Source(old_file.Get()), 0);
  EXPECT_GT(from_partial, 0u);
  EXPECT_GT(holdings.Held_Chunks(), from_partial);
  const Fetch_Plan plan = Plan_Fetch(day.index, holdings);
  // The edit at 100000 lies within the partial copy, so nothing there is fetched. The limit is
  // below 350000 because the chunk that the partial copy breaks off in is not whole there.
  for (uint32_t position : plan.fetch) EXPECT_GE(day.index.chunks[position].offset, 340000u);

  String_Output output;
  Chunk_Assembler assembler(day.index, holdings, plan, output);
  for (uint32_t position : plan.fetch) ASSERT_TRUE(assembler.Give(position, day.Fetch(position)));
  EXPECT_EQ(assembler.Write_Ready(), 0);
  EXPECT_TRUE(output.bytes == day.new_data);

  // With nothing local, random data costs more in chunks than whole.
  const Chunk_Holdings nothing(day.index);
  const Fetch_Plan all = Plan_Fetch(day.index, nothing);
  EXPECT_EQ(all.fetch.size(), day.index.chunks.size());
  // Random bytes hardly compress, so the chunks cost about the file's size plus 300 for each
  // request. Adding that same overhead to the whole file's size, as the next check does, turns the
  // verdict.
  EXPECT_TRUE(Whole_File_Is_Cheaper(all, day.new_data.size(), 0, 300));
  EXPECT_FALSE(Whole_File_Is_Cheaper(all, day.new_data.size() + 300 * all.fetch.size(), 0, 300));
}

TEST(Chunk_Assembler, FetchesARepeatedChunkOnceAndRefusesWhatThePlanDidNotAsk) {
  const std::string a(100, 'a');
  const std::string b(80, 'b');
  const std::string c(60, 'c');
  Chunk_Index index;
  index.params = Chunk_Params{64, 256, 1024, 0};
  uint64_t offset = 0;
  for (const std::string* part : {&a, &b, &a, &c, &a}) {
    // The offsets come to 0, 100, 180, 280 and 340, the file size to 440. Positions 2 and 4 repeat
    // position 0.
    index.chunks.push_back({Sha256_Of(*part), static_cast<uint32_t>(part->size()), 0, offset});
    offset += part->size();
  }
  index.file_size = offset;
  const Chunk_Holdings holdings(index);
  const Fetch_Plan plan = Plan_Fetch(index, holdings);
  EXPECT_EQ(plan.fetch, (std::vector<uint32_t>{0, 1, 3}));
  // 100 + 80 + 60, each distinct chunk once, with uncompressed chunks counted at their full size.
  EXPECT_EQ(plan.fetch_bytes, 240u);

  String_Output output;
  Chunk_Assembler assembler(index, holdings, plan, output);
  // A refused Give must leave its position open: position 1 is refused with 81 bytes here and
  // accepted with the right 80 below.
  EXPECT_FALSE(assembler.Give(2, a));             // a repeat: taken from the first
  EXPECT_FALSE(assembler.Give(1, b + "x"));       // another size
  EXPECT_FALSE(assembler.Give(9, a));             // no such chunk
  EXPECT_TRUE(assembler.Give(3, c));
  EXPECT_FALSE(assembler.Give(3, c));             // given already
  EXPECT_TRUE(assembler.Give(1, b));
  EXPECT_EQ(assembler.Write_Ready(), 0);
  // Positions 1 and 3 are at hand, but nothing can be written before position 0.
  EXPECT_EQ(assembler.Next(), 0u);
  EXPECT_TRUE(assembler.Give(0, a));
  // Now the whole file can be written in one call. The bytes of position 0 serve three times, so
  // they must be kept until position 4 is written.
  EXPECT_EQ(assembler.Write_Ready(), 0);
  EXPECT_TRUE(assembler.Done());
  EXPECT_EQ(output.bytes, a + b + a + c + a);
}

TEST(Chunk_Assembler, StopsAtALocalFileThatShrankSinceItWasCut) {
  Day day;
  const std::string old_path = day.dir.Path() + "/old";
  File_Descriptor old_file = Open(old_path);
  Chunk_Holdings holdings(day.index);
  ASSERT_EQ(holdings.Add_Source(old_file.Get()), 0);
  const Fetch_Plan plan = Plan_Fetch(day.index, holdings);
  // The holdings were taken from the full file. Truncating by path changes the same file that
  // old_file has open, so later reads come up short.
  ASSERT_EQ(truncate(old_path.c_str(), 50000), 0);
  String_Output output;
  Chunk_Assembler assembler(day.index, holdings, plan, output);
  // The first edit is at 100000, so the start of the file comes from the local copy. The chunk
  // that runs past 50000 cannot be read in full, which is reported as EIO instead of writing a
  // short chunk.
  EXPECT_EQ(assembler.Write_Ready(), EIO);
  EXPECT_LT(assembler.Written(), 50000u);
  EXPECT_FALSE(assembler.Done());
}
