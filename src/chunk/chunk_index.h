// The index of a chunked file: its size and SHA-256, the parameters it was cut with, and its
// chunks in order. Stored in the chunk store under the SHA-256 of its bytes, so that a name
// never gets other bytes. Binary, numbers little-endian:
//
//   offset  size  field
//        0     8  "NVINDEX1"
//        8     4  algorithm, 1 (CHUNK_ALGORITHM_GEAR1)
//       12    16  min_size, avg_size, max_size, level: four 4-byte numbers
//       28     8  the file's size
//       36    32  the file's SHA-256
//       68     8  the count of chunks
//       76  38 n  per chunk: its SHA-256 (32), its size (3) and its stored size (3), 0 when
//                 it is stored as it is, else the size of the zstd frame it is stored as
//
// A chunk is stored compressed only where that saves space, so a stored size, when not 0, is
// below the chunk's size.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "chunk/chunk_params.h"
#include "localfs/sha256.h"

inline constexpr size_t CHUNK_INDEX_HEADER_SIZE = 76;
inline constexpr size_t CHUNK_INDEX_RECORD_SIZE = 38;
// The largest index taken: a file of about 100 GB at 16 KiB chunks.
inline constexpr uint64_t CHUNK_INDEX_MAX = 256ull * 1024 * 1024;

struct Index_Chunk {
  Sha256_Digest sha256;  // of the chunk's own bytes, which is its name
  uint32_t size = 0;
  uint32_t stored = 0;   // 0: stored as it is; else the size of its zstd frame
  uint64_t offset = 0;   // in the file; not written, Parse_Chunk_Index computes it

  bool Compressed() const { return stored != 0; }
  // The bytes a client receives for it.
  uint32_t Stored_Size() const { return stored != 0 ? stored : size; }
};

struct Chunk_Index {
  Chunk_Params params;
  uint64_t file_size = 0;
  Sha256_Digest file_sha256;
  std::vector<Index_Chunk> chunks;
};

// The bytes of `index`, as above.
std::string Write_Chunk_Index(const Chunk_Index& index);

// Reads an index. Returns 0 with `out` filled (offsets too); -1 with `error` saying what is
// wrong: another magic or algorithm, parameters that cannot be cut with, a size that is not
// the header and whole records, a count other than the records', a chunk of size 0 or above
// max_size, one but the last below min_size, a stored size not below its chunk's, chunk sizes
// that do not add up to the file's size.
int Parse_Chunk_Index(std::string_view bytes, Chunk_Index& out, std::string& error);
