/*
 * Checks how chunks and indexes are kept on disk as files named by their digests. A Chunk_Store
 * takes a file through Store_File and an index through Store_Index, and Commit gives the new
 * objects their names; a store destroyed before that leaves no files. The tests look at the
 * directory itself, through Files_Under, stat and reading back, and cover a first build, a rebuild
 * after a change, and damaged objects.
 */
#include "chunk/chunk_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "chunk_test_data.h"
#include "platform/local_file_error.h"
#include "test_dir.h"

namespace {

namespace fs = std::filesystem;

// Text that compresses, with noise that does not every so often: chunks of both forms.
std::string Mixed_Data(size_t size, uint64_t seed) {
  std::string data;
  const std::string noise = Xorshift_Bytes(size, seed);
  for (size_t i = 0; data.size() < size; ++i) {
    if (i % 8 == 7) {
      // Every eighth round adds up to 20000 bytes of noise. Its position is the current length,
      // which the loop condition keeps below size, so substr cannot throw; near the end it returns
      // fewer bytes. Any excess is cut off by the resize.
      data += noise.substr(data.size(), 20000);
    } else {
      data += "record " + std::to_string(i) + ": " + std::string(i % 50, 'x') + "\n";
    }
  }
  data.resize(size);
  return data;
}

std::set<std::string> Files_Under(const std::string& dir) {
  std::set<std::string> names;
  std::error_code error;
  // With the error code a directory that cannot be opened yields an empty set instead of an
  // exception. Subdirectories are not listed, so an empty one left behind goes unnoticed.
  for (const auto& entry : fs::recursive_directory_iterator(dir, error)) {
    if (entry.is_regular_file()) names.insert(fs::relative(entry.path(), dir).string());
  }
  return names;
}

std::string Read(const std::string& path) {
  std::string out;
  EXPECT_EQ(Load_Store_Object(fs::path(path).parent_path().string(), fs::path(path).filename(),
                              1 << 30, out),
            0)
      << path;
  return out;
}

}  // namespace

TEST(Chunk_Store, StoresEachChunkOnceUnderItsNameAndOnlyWhenCommitted) {
  Test_Dir dir;
  const std::string data = Mixed_Data(600000, 1);
  const std::string file = dir.Write("daily.vdb", data);
  const Chunk_Params params = Chunk_Params_For(4096);

  Chunk_Index index;
  {
    // The inner block destroys this store without a commit, which is the abandoned case.
    Chunk_Store store(dir.Path(), 4);
    index = store.Store_File(file, params);
    // Nothing has a name before the commit; an abandoned store leaves nothing behind.
    for (const std::string& name : Files_Under(dir.Path())) {
      EXPECT_TRUE(name == "daily.vdb" || name.find(".norvane-tmp") != std::string::npos) << name;
    }
  }
  EXPECT_EQ(Files_Under(dir.Path()), std::set<std::string>{"daily.vdb"});

  Chunk_Store store(dir.Path(), 4);
  index = store.Store_File(file, params);
  const std::string index_bytes = Write_Chunk_Index(index);
  const Sha256_Digest index_sha256 = store.Store_Index(index_bytes);
  store.Commit();
  EXPECT_EQ(index.file_size, data.size());
  EXPECT_EQ(index.file_sha256, Sha256_Of(data));
  EXPECT_EQ(index_sha256, Sha256_Of(index_bytes));
  EXPECT_EQ(Read(dir.Path() + "/" + Index_Object_Path(index_sha256)), index_bytes);

  // Begins with the two files that are not chunks. As a set it takes a repeated chunk once, just
  // as the store should.
  std::set<std::string> expected{"daily.vdb", Index_Object_Path(index_sha256)};
  size_t compressed = 0;
  Chunk_Inflater inflater;
  for (const Index_Chunk& chunk : index.chunks) {
    const std::string name = Chunk_Object_Path(chunk.sha256);
    const std::string hex = Sha256_Hex(chunk.sha256);
    // The first two hex digits name a subdirectory: a digest beginning with ab is at
    // chunks/ab/ab... in full.
    EXPECT_EQ(name, "chunks/" + hex.substr(0, 2) + "/" + hex);
    expected.insert(name);
    compressed += chunk.Compressed() ? 1 : 0;
    std::string out;
    std::string error;
    ASSERT_EQ(Load_Stored_Chunk(dir.Path(), chunk, params, inflater, out, error), 0) << error;
    EXPECT_EQ(out, data.substr(chunk.offset, chunk.size));
  }
  EXPECT_EQ(Files_Under(dir.Path()), expected);
  // Both forms must occur, or the loop above would have tested just one way of loading.
  EXPECT_GT(compressed, 0u);
  EXPECT_LT(compressed, index.chunks.size());
  // Less the input file and the index, which leaves the distinct chunks.
  EXPECT_EQ(store.Counts().chunks_written, expected.size() - 2);
  EXPECT_EQ(store.Counts().indexes_written, 1u);
}

TEST(Chunk_Store, ARebuildKeepsEveryStoredObjectAsItIs) {
  Test_Dir dir;
  const Chunk_Params params = Chunk_Params_For(4096);
  const std::string data = Mixed_Data(400000, 2);
  const std::string file = dir.Write("daily.vdb", data);
  Chunk_Index first;
  {
    Chunk_Store store(dir.Path(), 2);
    first = store.Store_File(file, params);
    store.Store_Index(Write_Chunk_Index(first));
    store.Commit();
  }
  // Inode and modification time together reveal a rewrite: a file replaced by renaming gets
  // another inode, and one written in place gets a new time.
  std::map<std::string, std::pair<ino_t, timespec>> before;
  for (const std::string& name : Files_Under(dir.Path())) {
    struct stat info {};
    ASSERT_EQ(stat((dir.Path() + "/" + name).c_str(), &info), 0);
    before[name] = {info.st_ino, info.st_mtim};
  }

  // The day's change: some records in the middle edited, some appended.
  std::string changed = data;
  // The new text has 29 bytes for 30, so everything after it moves by one byte. Chunks found again
  // there show that the cutting follows content, not position.
  changed.replace(200000, 30, "an edited record of this day\n");
  changed += Mixed_Data(10000, 9);
  dir.Write("daily.vdb", changed);
  Chunk_Store store(dir.Path(), 2);
  const Chunk_Index second = store.Store_File(file, params);
  store.Store_Index(Write_Chunk_Index(second));
  store.Commit();
  EXPECT_EQ(second.file_sha256, Sha256_Of(changed));
  // More than four fifths of the first build's chunks must be reused: out of 100, at least 81.
  EXPECT_GT(store.Counts().chunks_kept, first.chunks.size() * 8 / 10);
  EXPECT_LT(store.Counts().chunks_written, 10u);
  for (const auto& [name, stamp] : before) {
    // The test itself has rewritten the input file, so its stamp may differ.
    if (name == "daily.vdb") continue;
    struct stat info {};
    ASSERT_EQ(stat((dir.Path() + "/" + name).c_str(), &info), 0) << name;
    EXPECT_EQ(info.st_ino, stamp.first) << name;
    // Nanoseconds are compared too, as a rewrite within the same second would leave tv_sec
    // unchanged.
    EXPECT_EQ(info.st_mtim.tv_nsec, stamp.second.tv_nsec) << name;
    EXPECT_EQ(info.st_mtim.tv_sec, stamp.second.tv_sec) << name;
  }
}

TEST(Chunk_Store, RefusesAStoredObjectThatIsNotWhatItsNameSays) {
  Test_Dir dir;
  const Chunk_Params params = Chunk_Params_For(4096);
  const std::string file = dir.Write("daily.vdb", Mixed_Data(100000, 3));
  Chunk_Index index;
  {
    Chunk_Store store(dir.Path(), 1);
    index = store.Store_File(file, params);
    store.Commit();
  }
  const std::string damaged = dir.Path() + "/" + Chunk_Object_Path(index.chunks[3].sha256);
  // Replaces a committed chunk's contents while keeping its name.
  dir.Write(Chunk_Object_Path(index.chunks[3].sha256), "not the chunk");
  Chunk_Store store(dir.Path(), 1);
  try {
    // The same file again leads to the same chunk names, so the store meets the altered object and
    // must compare it before counting it as kept.
    store.Store_File(file, params);
    ADD_FAILURE() << "took a damaged chunk";
  } catch (const Local_File_Error& error) {
    // The error has to name the damaged object, not the file being stored; this is why the
    // exception is caught here and not just expected.
    EXPECT_EQ(error.Path(), damaged);
    EXPECT_NE(std::string(error.what()).find("damaged"), std::string::npos) << error.what();
  }
  // Named for an index, other bytes.
  const std::string index_bytes = Write_Chunk_Index(index);
  // No index was stored in this test, so the directory is made by hand. The first commit has
  // already created chunks above it.
  fs::create_directory(dir.Path() + "/chunks/index");
  dir.Write(Index_Object_Path(Sha256_Of(index_bytes)), index_bytes + "x");
  // One byte too many is enough for a refusal: an object already present under the name is not
  // taken on the strength of that name.
  EXPECT_THROW(store.Store_Index(index_bytes), Local_File_Error);
}
