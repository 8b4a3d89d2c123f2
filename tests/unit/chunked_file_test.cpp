#include "localfs/chunked_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "file_size_limit.h"
#include "platform/local_file_error.h"
#include "test_dir.h"
#include "transfer_fixtures.h"

namespace {

// Writes `content` to a new file `path` in pieces of `piece` bytes. Returns the digest.
Sha256_Digest Write_In_Pieces(const std::string& path, const std::string& content, size_t piece) {
  Chunked_File file(File_Descriptor(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600)), path,
                    Chunked_File::WITH_SHA256);
  for (size_t at = 0; at < content.size(); at += piece) {
    file.Write(content.data() + at, std::min(piece, content.size() - at));
  }
  file.Flush();
  file.Close();
  return file.Sha256_Final();
}

}  // namespace

TEST(Chunked_File, WritesEveryByteAndHashesThemAsOneStream) {
  Test_Dir dir;
  const size_t chunk = 128 * 1024;
  const size_t sizes[] = {0, 1, chunk - 1, chunk, chunk + 1, 9 * chunk + 7, 40 * chunk};
  const size_t pieces[] = {1000, 16 * 1024, 300 * 1024};
  int n = 0;
  for (size_t size : sizes) {
    const std::string content = Pattern(size);
    for (size_t piece : pieces) {
      const std::string path = dir.Path() + "/f" + std::to_string(n++);
      EXPECT_EQ(Write_In_Pieces(path, content, piece), Sha256_Of(content)) << size << " " << piece;
      EXPECT_EQ(Read_File(path), content) << size << " " << piece;
    }
  }
}

TEST(Chunked_File, FilesWrittenAtOnceKeepTheirHashesApart) {
  Test_Dir dir;
  std::vector<std::string> contents;
  for (size_t i = 0; i < 8; ++i) contents.push_back(Pattern(3 * 128 * 1024 + 1000 * i) + "#" +
                                                    std::to_string(i));
  std::vector<Sha256_Digest> digests(contents.size());
  std::vector<std::thread> writers;
  for (size_t i = 0; i < contents.size(); ++i) {
    writers.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round) {
        const std::string path = dir.Path() + "/w" + std::to_string(i) + "." + std::to_string(round);
        digests[i] = Write_In_Pieces(path, contents[i], 7000);
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  for (size_t i = 0; i < contents.size(); ++i) EXPECT_EQ(digests[i], Sha256_Of(contents[i])) << i;
}

TEST(Chunked_File, AnAbandonedFileKeepsWhatWasGivenToIt) {
  Test_Dir dir;
  const std::string path = dir.Path() + "/abandoned";
  const std::string content = Pattern(5 * 128 * 1024 + 333);
  {
    Chunked_File file(File_Descriptor(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600)),
                      path, Chunked_File::WITH_SHA256);
    file.Write(content.data(), content.size());
  }
  EXPECT_EQ(Read_File(path), content);
}

TEST(Chunked_File, AWriteThatFailsBehindTheCallerStillEndsInAnError) {
  Test_Dir dir;
  const std::string path = dir.Path() + "/full";
  const std::string content = Pattern(6 * 128 * 1024);
  // The largest file allowed stands in for a full disk, met by the thread that writes.
  File_Size_Limit limit(200 * 1024);
  Chunked_File file(File_Descriptor(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600)), path,
                    Chunked_File::WITH_SHA256);
  try {
    file.Write(content.data(), content.size());
    file.Flush();
    ADD_FAILURE() << "no error";
  } catch (const Local_File_Error& error) {
    EXPECT_EQ(error.Path(), path);
    EXPECT_EQ(error.Error_Code(), EFBIG) << error.what();
  }
}
