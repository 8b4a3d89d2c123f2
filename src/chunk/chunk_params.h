// How a file is cut into chunks: boundaries chosen by the content itself, with a gear hash and
// normalized chunking, so that bytes inserted or removed move only the boundaries near them.
// Every index carries the parameters it was cut with, so that they can change later without
// breaking what was published before.
#pragma once

#include <cstdint>
#include <string>

// The one cutting algorithm so far: the gear hash over the table of cutter.h, a boundary after
// the byte at which the hash has zeros at every bit of its mask.
inline constexpr uint32_t CHUNK_ALGORITHM_GEAR1 = 1;

// The largest max_size an index may carry: what a client holds of one chunk in memory.
inline constexpr uint32_t CHUNK_SIZE_LIMIT = 8u * 1024 * 1024;

// The average chunk size of `norvane-publish build --chunks` without --chunk-size. In `make
// bench-deltas` a day's change received 0.033 of the changed files' bytes at 8 KiB against
// 0.047 at 16 KiB, for 1,545 requests against 1,342: the goal of 0.05 with room left for the
// replies' headers, and fewer bytes on the wire than the further requests cost in time.
inline constexpr uint32_t DEFAULT_CHUNK_AVERAGE = 8 * 1024;

struct Chunk_Params {
  uint32_t min_size = 0;  // no boundary within a chunk's first min_size bytes
  uint32_t avg_size = 0;  // a power of two; the stricter mask holds before it, the looser after
  uint32_t max_size = 0;  // a boundary after max_size bytes at the latest
  uint32_t level = 0;     // normalization: the masks have log2(avg_size) + level and - level bits

  bool operator==(const Chunk_Params&) const = default;
};

// The parameters for an average of `avg_size` bytes: avg/4, avg, avg*4, level 2.
Chunk_Params Chunk_Params_For(uint32_t avg_size);

// True when `params` can be cut with: 64 <= min_size <= avg_size <= max_size <=
// CHUNK_SIZE_LIMIT, avg_size a power of two from 256 up, level 0 to 3.
bool Valid_Chunk_Params(const Chunk_Params& params);

// "fastcdc-gear1 4096 16384 65536 2": the algorithm and the four numbers, for messages.
std::string Chunk_Params_Text(const Chunk_Params& params);
