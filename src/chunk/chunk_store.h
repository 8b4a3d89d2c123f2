// The chunk store of a location: every chunk under the SHA-256 of its own bytes, every index
// under the SHA-256 of its bytes, all in one folder whose names never get other bytes:
//
//   chunks/ab/ab12...   a chunk whose SHA-256 begins with ab, raw or a zstd frame of it
//   chunks/index/cd34...  an index
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "chunk/chunk_codec.h"
#include "chunk/chunk_index.h"

inline constexpr const char* Chunk_Store_Dir = "chunks";

// The path of a chunk and of an index relative to the location, with slashes: what a client
// appends to the location's URL.
std::string Chunk_Object_Path(const Sha256_Digest& sha256);
std::string Index_Object_Path(const Sha256_Digest& sha256);

// What a Chunk_Store did, for the publisher's report.
struct Store_Counts {
  uint64_t chunks_written = 0;
  uint64_t chunks_kept = 0;  // there already, or written earlier for another file
  uint64_t bytes_written = 0;
  uint64_t indexes_written = 0;
};

// The publisher's side of a store in the location directory `dir` (a system path). New
// objects go to temporary files first; Commit makes them durable and only then gives them
// their names, so that a name never stands on bytes a crash could lose. An object that is
// there already is read and checked, never written again.
class Chunk_Store {
 public:
  // `threads`: how many compress at once (at least 1).
  Chunk_Store(std::string dir, unsigned threads);
  // Removes the temporary files of objects that were never committed.
  ~Chunk_Store();
  Chunk_Store(const Chunk_Store&) = delete;
  Chunk_Store& operator=(const Chunk_Store&) = delete;

  // Cuts the file at `path` with `params` and stores every chunk of it. Returns its index, the
  // file's size and SHA-256 in it. Throws Local_File_Error naming the file or the object: a
  // read or write that failed, a file that changed while it was stored, an object of the store
  // that is not what its name says ("damaged").
  Chunk_Index Store_File(const std::string& path, const Chunk_Params& params);

  // Stores the index bytes `bytes`. Returns their SHA-256. Throws Local_File_Error as
  // Store_File.
  Sha256_Digest Store_Index(const std::string& bytes);

  // Makes the new objects durable and gives them their names. Throws Local_File_Error.
  void Commit();

  // Removes the temporary files that a build killed before its commit left in the store. Only
  // while no other build writes to it. Throws Local_File_Error when one cannot be removed.
  void Remove_Leftovers();

  const Store_Counts& Counts() const { return counts_; }

 private:
  struct Digest_Hash {
    size_t operator()(const Sha256_Digest& digest) const;
  };
  struct Pending {
    std::string temp;
    std::string name;
  };

  std::string Object(const std::string& relative) const;
  // Writes `bytes` for the object `relative` into a temporary file and notes it.
  void Write_Pending(const std::string& relative, std::string_view bytes);
  // The stored size field of the chunk `sha256` of `size` bytes as the store holds it, checked;
  // -1 when it is not there. Throws Local_File_Error for one that is damaged.
  int64_t Stored_Field(const Sha256_Digest& sha256, uint32_t size, Chunk_Inflater& inflater);
  // Stores the chunk `data`. Returns its stored size field.
  uint32_t Store_Chunk(const Sha256_Digest& sha256, std::string_view data,
                       Chunk_Deflater& deflater, Chunk_Inflater& inflater);

  std::string dir_;
  unsigned threads_;
  std::mutex mutex_;  // over pending_ and counts_, which the compressing threads add to
  std::vector<Pending> pending_;
  // The chunks this store met, with their stored size fields.
  std::unordered_map<Sha256_Digest, uint32_t, Digest_Hash> known_;
  Store_Counts counts_;
};

// Reads the stored chunk `chunk` of an index cut with `params` from the store in `dir` and
// inflates it into `out`, as a client checks it. Returns 0; ENOENT when it is not there; -1
// with `error` saying what is wrong with it; another errno when it cannot be read.
int Load_Stored_Chunk(const std::string& dir, const Index_Chunk& chunk, const Chunk_Params& params,
                      Chunk_Inflater& inflater, std::string& out, std::string& error);

// Reads the object `relative` (an index) of the store in `dir` into `out`, at most `max`
// bytes. Returns 0, or errno (ENOENT when it is not there, EFBIG when larger).
int Load_Store_Object(const std::string& dir, const std::string& relative, uint64_t max,
                      std::string& out);
