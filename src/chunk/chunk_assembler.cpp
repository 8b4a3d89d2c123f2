/*
 * Merges held and fetched chunks into one file, written strictly in order. The constructor works
 * out which later positions can reuse a fetched chunk's bytes. Give then stores fetched bytes in
 * whatever order they arrive, and Write_Ready moves next_ forward until it meets a chunk whose
 * bytes are absent.
 */
#include "chunk/chunk_assembler.h"

#include <cerrno>
#include <cstring>

#include "platform/file_io.h"

Chunk_Assembler::Chunk_Assembler(const Chunk_Index& index, const Chunk_Holdings& holdings,
                                 const Fetch_Plan& plan, Chunk_Output& output)
    : index_(index), holdings_(holdings), output_(output) {
  // Eight bytes of the hash narrow the search; the full SHA-256 is still compared below, so equal
  // prefixes alone never join two chunks.
  std::unordered_map<uint64_t, std::vector<uint32_t>> fetched_by_prefix;
  for (uint32_t position : plan.fetch) {
    uint64_t prefix = 0;
    std::memcpy(&prefix, index.chunks[position].sha256.bytes.data(), sizeof prefix);
    fetched_by_prefix[prefix].push_back(position);
    last_use_[position] = position;
  }
  for (size_t i = 0; i < index.chunks.size(); ++i) {
    if (holdings.At(i).fd >= 0 || last_use_.count(static_cast<uint32_t>(i)) != 0) continue;
    uint64_t prefix = 0;
    std::memcpy(&prefix, index.chunks[i].sha256.bytes.data(), sizeof prefix);
    for (uint32_t first : fetched_by_prefix[prefix]) {
      if (first < i && index.chunks[first].sha256 == index.chunks[i].sha256) {
        repeats_[static_cast<uint32_t>(i)] = first;
        // Positions rise, so the last repeat wins: a chunk fetched at 2 and repeated at 5 and 9
        // ends with last_use_[2] = 9.
        last_use_[first] = static_cast<uint32_t>(i);
        break;
      }
    }
  }
}

bool Chunk_Assembler::Give(uint32_t position, std::string bytes) {
  // The test against next_ also refuses a chunk already written and dropped, which given_ no
  // longer shows.
  if (position < next_ || last_use_.count(position) == 0 || given_.count(position) != 0 ||
      position >= index_.chunks.size() || bytes.size() != index_.chunks[position].size) {
    return false;
  }
  given_.emplace(position, std::move(bytes));
  return true;
}

int Chunk_Assembler::Write_Ready() {
  while (next_ < index_.chunks.size()) {
    const auto position = static_cast<uint32_t>(next_);
    const Index_Chunk& chunk = index_.chunks[position];
    const Chunk_Holdings::Holding& holding = holdings_.At(position);
    if (holding.fd >= 0) {
      block_.resize(chunk.size);
      // Returning before next_ moves lets a later call try the same chunk again.
      if (const int error = Read_Exactly_At(holding.fd, holding.offset, block_.data(), chunk.size);
          error != 0) {
        return error;
      }
      output_.Write(reinterpret_cast<const unsigned char*>(block_.data()), chunk.size);
    } else {
      auto repeat = repeats_.find(position);
      const uint32_t source = repeat != repeats_.end() ? repeat->second : position;
      auto given = given_.find(source);
      if (given == given_.end()) return 0;  // not fetched yet
      output_.Write(reinterpret_cast<const unsigned char*>(given->second.data()), chunk.size);
      if (last_use_.at(source) == position) given_.erase(given);
    }
    written_ += chunk.size;
    ++next_;
  }
  return 0;
}
