#include "chunk/cutter.h"

#include <bit>
#include <cstring>
#include <memory>
#include <string>

#include "platform/aligned_buffer.h"
#include "platform/file_io.h"

namespace {

// Large enough that a read costs little next to the cutting, small enough that what was read
// is still in the cache when the chunks in it are cut and hashed.
constexpr size_t CUT_READ_SIZE = 1024 * 1024;

std::array<uint64_t, 256> Make_Gear_Table() {
  std::array<uint64_t, 256> table{};
  for (unsigned b = 0; b < 256; ++b) {
    std::string seed = "norvane gear";
    seed += static_cast<char>(b);
    const Sha256_Digest digest = Sha256_Of(seed);
    uint64_t value = 0;
    for (size_t i = 0; i < 8; ++i) value = value << 8 | digest.bytes[i];
    table[b] = value;
  }
  return table;
}

}  // namespace

const std::array<uint64_t, 256>& Gear_Table() {
  static const std::array<uint64_t, 256> table = Make_Gear_Table();
  return table;
}

uint64_t Gear_Mask(unsigned bits) {
  uint64_t mask = 0;
  for (unsigned j = 0; j < bits; ++j) mask |= uint64_t{1} << (62 - j * 48 / bits);
  return mask;
}

Chunk_Cutter::Chunk_Cutter(const Chunk_Params& params)
    : gear_(Gear_Table().data()), params_(params) {
  const auto bits = static_cast<unsigned>(std::countr_zero(params.avg_size));
  small_mask_ = Gear_Mask(bits + params.level);
  large_mask_ = Gear_Mask(bits - params.level);
}

size_t Chunk_Cutter::Cut(const unsigned char* data, size_t size) const {
  if (size <= params_.min_size) return size;
  const size_t end = size < params_.max_size ? size : params_.max_size;
  const size_t normal = end < params_.avg_size ? end : params_.avg_size;
  // One byte at a time: the shift and add are one instruction, so this runs at about a byte a
  // cycle, and the two-byte form measured no faster.
  uint64_t hash = 0;
  size_t i = params_.min_size;
  for (; i < normal; ++i) {
    hash = (hash << 1) + gear_[data[i]];
    if ((hash & small_mask_) == 0) return i + 1;
  }
  for (; i < end; ++i) {
    hash = (hash << 1) + gear_[data[i]];
    if ((hash & large_mask_) == 0) return i + 1;
  }
  return end;
}

int Cut_File(int fd, const Chunk_Params& params, const std::function<void(const Cut_Chunk&)>& each) {
  const Chunk_Cutter cutter(params);
  // Room for a block after the rest of a chunk that did not fit before it.
  thread_local std::unique_ptr<Aligned_Buffer> buffer;
  const size_t capacity = CUT_READ_SIZE + params.max_size;
  if (!buffer || buffer->size() < capacity) buffer = std::make_unique<Aligned_Buffer>(capacity);
  unsigned char* const bytes = buffer->get();

  Sha256 hash;
  uint64_t read_offset = 0;  // of the file, where the next read starts
  size_t start = 0;          // of the buffer, where the next chunk starts
  size_t filled = 0;
  bool at_end = false;
  for (;;) {
    if (filled - start < params.max_size && !at_end) {
      std::memmove(bytes, bytes + start, filled - start);
      filled -= start;
      start = 0;
      size_t got = 0;
      if (const int error = Read_At(fd, read_offset, bytes + filled, capacity - filled, got);
          error != 0) {
        return error;
      }
      at_end = got < capacity - filled;
      filled += got;
      read_offset += got;
    }
    if (start == filled) return 0;
    Cut_Chunk chunk;
    chunk.size = static_cast<uint32_t>(cutter.Cut(bytes + start, filled - start));
    chunk.offset = read_offset - (filled - start);
    chunk.data = bytes + start;
    hash.Update(chunk.data, chunk.size);
    chunk.sha256 = hash.Final();
    each(chunk);
    start += chunk.size;
  }
}
