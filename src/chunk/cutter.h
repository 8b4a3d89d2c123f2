// Cutting bytes into content-defined chunks: FastCDC's gear hash with normalized chunking.
//
// The hash starts at 0 at a chunk's byte min_size and takes each byte b as
// h = (h << 1) + GEAR[b] (mod 2^64). Before the chunk's byte avg_size the boundary falls after
// the first byte that leaves h & small_mask == 0, from there on h & large_mask == 0, and after
// max_size bytes at the latest; the file's end ends its last chunk. A mask of k bits has the
// bits 62 - floor(j * 48 / k) for j = 0 .. k-1: spread over the hash's high bits, which
// depend on the last 63 bytes, and never bit 63, so that a loop taking two bytes at a time
// with the table shifted by one finds the same boundaries.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "chunk/chunk_params.h"
#include "localfs/sha256.h"

// The gear table: entry b is the first eight bytes, read big-endian, of the SHA-256 of the
// twelve bytes "norvane gear" followed by the byte b.
const std::array<uint64_t, 256>& Gear_Table();

// The mask of `bits` one-bits as above.
uint64_t Gear_Mask(unsigned bits);

class Chunk_Cutter {
 public:
  // `params` must be valid (Valid_Chunk_Params).
  explicit Chunk_Cutter(const Chunk_Params& params);

  // The length of the chunk that starts at `data`, of which `size` bytes are at hand: at least
  // max_size of them, or all bytes to the end of the file. Returns 1 to max_size; `size`
  // itself when the file's last chunk ends there; 0 only for size 0.
  size_t Cut(const unsigned char* data, size_t size) const;

  const Chunk_Params& Params() const { return params_; }

 private:
  const uint64_t* gear_;
  Chunk_Params params_;
  uint64_t small_mask_;
  uint64_t large_mask_;
};

// One chunk of a file that was cut: where it lies, its bytes (valid during the call only) and
// their SHA-256.
struct Cut_Chunk {
  uint64_t offset = 0;
  uint32_t size = 0;
  const unsigned char* data = nullptr;
  Sha256_Digest sha256;
};

// Cuts the open file `fd` from its first byte to its end with `params` (valid) and hands each
// chunk to `each`, in order. The file is read at offsets, in large blocks, and each chunk is
// cut and hashed while it is in the cache. Returns 0, or the errno of the failed read.
int Cut_File(int fd, const Chunk_Params& params, const std::function<void(const Cut_Chunk&)>& each);
