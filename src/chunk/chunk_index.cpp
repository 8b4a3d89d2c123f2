/*
 * Turns a chunk index into its binary form and back. Writer and parser share the little-endian
 * layout but each spells out its own field order, so a change to one must be matched in the other.
 * The parser accepts bytes only if header, record count and chunk sizes agree, and computes each
 * chunk's offset as a running sum.
 */
#include "chunk/chunk_index.h"

#include <cstring>

namespace {

constexpr std::string_view MAGIC = "NVINDEX1";

void Put(std::string& out, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i) & 0xFF);
}

uint64_t Get(std::string_view bytes, size_t at, size_t count) {
  uint64_t value = 0;
  // Runs from the highest byte down: the bytes 45 23 01 give 0x01, 0x0123, then 0x012345.
  for (size_t i = count; i-- > 0;) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

int Refuse(const std::string& why, std::string& error) {
  error = why;
  return -1;
}

}  // namespace

std::string Write_Chunk_Index(const Chunk_Index& index) {
  std::string out;
  out.reserve(CHUNK_INDEX_HEADER_SIZE + CHUNK_INDEX_RECORD_SIZE * index.chunks.size());
  out.append(MAGIC);
  Put(out, CHUNK_ALGORITHM_GEAR1, 4);
  Put(out, index.params.min_size, 4);
  Put(out, index.params.avg_size, 4);
  Put(out, index.params.max_size, 4);
  Put(out, index.params.level, 4);
  Put(out, index.file_size, 8);
  out.append(reinterpret_cast<const char*>(index.file_sha256.bytes.data()), 32);
  Put(out, index.chunks.size(), 8);
  for (const Index_Chunk& chunk : index.chunks) {
    out.append(reinterpret_cast<const char*>(chunk.sha256.bytes.data()), 32);
    // Three bytes hold up to 16,777,215, which is above CHUNK_SIZE_LIMIT (8,388,608).
    Put(out, chunk.size, 3);
    Put(out, chunk.stored, 3);
  }
  return out;
}

int Parse_Chunk_Index(std::string_view bytes, Chunk_Index& out, std::string& error) {
  // The length test comes first, as the header reads below use fixed offsets without bounds
  // checks.
  if (bytes.size() < CHUNK_INDEX_HEADER_SIZE || bytes.substr(0, MAGIC.size()) != MAGIC) {
    return Refuse("not a chunk index", error);
  }
  if (Get(bytes, 8, 4) != CHUNK_ALGORITHM_GEAR1) return Refuse("unknown cutting algorithm", error);
  Chunk_Index index;
  index.params.min_size = static_cast<uint32_t>(Get(bytes, 12, 4));
  index.params.avg_size = static_cast<uint32_t>(Get(bytes, 16, 4));
  index.params.max_size = static_cast<uint32_t>(Get(bytes, 20, 4));
  index.params.level = static_cast<uint32_t>(Get(bytes, 24, 4));
  if (!Valid_Chunk_Params(index.params)) return Refuse("bad chunk parameters", error);
  index.file_size = Get(bytes, 28, 8);
  std::memcpy(index.file_sha256.bytes.data(), bytes.data() + 36, 32);
  const uint64_t count = Get(bytes, 68, 8);
  const size_t records = bytes.size() - CHUNK_INDEX_HEADER_SIZE;
  // Dividing the real length, rather than multiplying the claimed count, cannot overflow, and it
  // ties the resize below to bytes that are present.
  if (records % CHUNK_INDEX_RECORD_SIZE != 0 || records / CHUNK_INDEX_RECORD_SIZE != count) {
    return Refuse("the size does not fit the count of chunks", error);
  }

  index.chunks.resize(static_cast<size_t>(count));
  uint64_t offset = 0;
  for (size_t i = 0; i < index.chunks.size(); ++i) {
    const size_t at = CHUNK_INDEX_HEADER_SIZE + i * CHUNK_INDEX_RECORD_SIZE;
    Index_Chunk& chunk = index.chunks[i];
    std::memcpy(chunk.sha256.bytes.data(), bytes.data() + at, 32);
    chunk.size = static_cast<uint32_t>(Get(bytes, at + 32, 3));
    chunk.stored = static_cast<uint32_t>(Get(bytes, at + 35, 3));
    chunk.offset = offset;
    const bool last = i + 1 == index.chunks.size();
    // The last chunk takes whatever is left of the file, so it alone may fall below min_size.
    if (chunk.size == 0 || chunk.size > index.params.max_size ||
        (!last && chunk.size < index.params.min_size)) {
      return Refuse("chunk " + std::to_string(i) + " has a size the parameters rule out", error);
    }
    if (chunk.stored >= chunk.size) {
      return Refuse("chunk " + std::to_string(i) + " is stored larger than it is", error);
    }
    // offset never exceeds file_size here, so the subtraction cannot wrap: with 100 bytes in the
    // file and 90 passed, a chunk of 11 is refused.
    if (chunk.size > index.file_size - offset) {
      return Refuse("the chunks add up to more than the file's size", error);
    }
    offset += chunk.size;
  }
  if (offset != index.file_size) {
    return Refuse("the chunks add up to less than the file's size", error);
  }
  // Assigned only after every check, so a refused index leaves the caller's out as it was.
  out = std::move(index);
  return 0;
}
