// The stored form of a chunk: its bytes as they are, or one zstd frame of them where that is
// smaller. The index says which; the bytes are never sniffed, as raw data may begin like a
// frame.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "chunk/chunk_index.h"

struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;

// The compression level of the chunk store: chunks are compressed once and fetched by every
// client, and zstd inflates as fast at any level.
inline constexpr int CHUNK_ZSTD_LEVEL = 19;

// Compresses chunks, one context reused.
class Chunk_Deflater {
 public:
  // Throws std::bad_alloc when zstd cannot set up a context.
  explicit Chunk_Deflater(int level = CHUNK_ZSTD_LEVEL);
  ~Chunk_Deflater();
  Chunk_Deflater(const Chunk_Deflater&) = delete;
  Chunk_Deflater& operator=(const Chunk_Deflater&) = delete;

  // Puts into `frame` one zstd frame of `data` that records its size, without a checksum (the
  // chunk's SHA-256 checks it) or a dictionary. Returns true when the frame is smaller than
  // `data`; false, `frame` cleared, when the chunk is best stored as it is.
  bool Deflate(std::string_view data, std::string& frame);

 private:
  ZSTD_CCtx_s* context_;
  int level_;
};

// Checks fetched chunks and inflates them in bounded memory, one context reused.
class Chunk_Inflater {
 public:
  // Throws std::bad_alloc when zstd cannot set up a context.
  Chunk_Inflater();
  ~Chunk_Inflater();
  Chunk_Inflater(const Chunk_Inflater&) = delete;
  Chunk_Inflater& operator=(const Chunk_Inflater&) = delete;

  // Takes `stored`, the bytes received for `chunk` of an index cut with `params`, and puts the
  // chunk's own bytes into `out`. Refused before anything is inflated: a chunk above
  // params.max_size, stored bytes of another count than the index says, and for a compressed
  // chunk anything but exactly one zstd frame of its bytes: a frame header that claims another
  // size or none, a window larger than the chunk needs, a dictionary, bytes after the frame.
  // Then the inflated bytes must have the chunk's size and SHA-256. Returns 0; -1 with `error`
  // saying why.
  int Inflate(const Index_Chunk& chunk, const Chunk_Params& params, std::string_view stored,
              std::string& out, std::string& error);

 private:
  ZSTD_DCtx_s* context_;
};
