// What a client already holds of a chunked file, what it must fetch, and what that costs.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "chunk/chunk_index.h"

// Where the chunks of one index can be had without fetching them: in local files (the
// installed copy, a partial download), cut with the index's own parameters.
class Chunk_Holdings {
 public:
  struct Holding {
    int fd = -1;          // the local file that holds the chunk; -1 when none does
    uint64_t offset = 0;  // where in it
  };

  // `index` must outlive this object.
  explicit Chunk_Holdings(const Chunk_Index& index);

  // Cuts the open file `fd` from its first byte to its end and notes, for every chunk of the
  // index that no file added before holds, where `fd` holds it (same SHA-256). The caller
  // keeps `fd` open until the file is written. Returns 0, or the errno of the failed read.
  int Add_Source(int fd);

  const Holding& At(size_t position) const { return holdings_[position]; }
  size_t Held_Chunks() const { return held_chunks_; }
  uint64_t Held_Bytes() const { return held_bytes_; }

 private:
  struct Digest_Hash {
    size_t operator()(const Sha256_Digest& digest) const;
  };

  const Chunk_Index& index_;
  std::vector<Holding> holdings_;
  // The positions of the chunks not held yet, by their SHA-256.
  std::unordered_map<Sha256_Digest, std::vector<uint32_t>, Digest_Hash> missing_;
  size_t held_chunks_ = 0;
  uint64_t held_bytes_ = 0;
};

struct Fetch_Plan {
  // The chunks to fetch: for each SHA-256 that no local file holds, the position of its first
  // chunk, in the index's order. A chunk that occurs again later is fetched once.
  std::vector<uint32_t> fetch;
  uint64_t fetch_bytes = 0;  // what the client receives for them: their stored sizes
  uint64_t fetch_size = 0;   // their own sizes
  size_t reused_chunks = 0;  // chunks taken from local files, every occurrence counted
  uint64_t reused_bytes = 0;
};

// The plan for `index` with what `holdings` hold.
Fetch_Plan Plan_Fetch(const Chunk_Index& index, const Chunk_Holdings& holdings);

// The bytes a client receives to make the file by `plan`: the index (`index_size` bytes, 0
// when it is fetched already), the chunks, and `request_cost` for each request besides (its
// reply's headers, say).
uint64_t Plan_Cost(const Fetch_Plan& plan, uint64_t index_size, uint64_t request_cost);

// True when fetching the file whole, `file_size` bytes and one request, receives no more than
// the plan would.
bool Whole_File_Is_Cheaper(const Fetch_Plan& plan, uint64_t file_size, uint64_t index_size,
                           uint64_t request_cost);
