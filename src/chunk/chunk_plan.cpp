/*
 * Sorts the chunks of one index into those local files hold and those to fetch, then prices the
 * result. Chunk_Holdings starts with every position missing, and each Add_Source call settles the
 * ones it finds. Plan_Fetch reads the outcome through At, so sources must be added before it runs.
 */
#include "chunk/chunk_plan.h"

#include <cstring>

#include "chunk/cutter.h"

size_t Chunk_Holdings::Digest_Hash::operator()(const Sha256_Digest& digest) const {
  size_t value = 0;
  std::memcpy(&value, digest.bytes.data(), sizeof value);
  return value;
}

Chunk_Holdings::Chunk_Holdings(const Chunk_Index& index)
    : index_(index), holdings_(index.chunks.size()) {
  for (size_t i = 0; i < index.chunks.size(); ++i) {
    missing_[index.chunks[i].sha256].push_back(static_cast<uint32_t>(i));
  }
}

int Chunk_Holdings::Add_Source(int fd) {
  if (missing_.empty()) return 0;
  return Cut_File(fd, index_.params, [&](const Cut_Chunk& chunk) {
    auto found = missing_.find(chunk.sha256);
    if (found == missing_.end()) return;
    // One cut chunk settles every position with its digest. Erasing the entry afterwards keeps a
    // later copy or source from replacing the holding or counting it twice.
    for (uint32_t position : found->second) {
      holdings_[position] = Holding{fd, chunk.offset};
      ++held_chunks_;
      held_bytes_ += index_.chunks[position].size;
    }
    missing_.erase(found);
  });
}

Fetch_Plan Plan_Fetch(const Chunk_Index& index, const Chunk_Holdings& holdings) {
  Fetch_Plan plan;
  std::unordered_map<uint64_t, std::vector<uint32_t>> first_by_prefix;
  for (size_t i = 0; i < index.chunks.size(); ++i) {
    const Index_Chunk& chunk = index.chunks[i];
    if (holdings.At(i).fd >= 0) {
      ++plan.reused_chunks;
      plan.reused_bytes += chunk.size;
      continue;
    }
    // Fetched once however often it occurs.
    uint64_t prefix = 0;
    std::memcpy(&prefix, chunk.sha256.bytes.data(), sizeof prefix);
    std::vector<uint32_t>& firsts = first_by_prefix[prefix];
    bool seen = false;
    // Digests that differ can share their first eight bytes, so the prefix only narrows the search
    // and the whole digest decides.
    for (uint32_t first : firsts) seen = seen || index.chunks[first].sha256 == chunk.sha256;
    if (seen) continue;
    firsts.push_back(static_cast<uint32_t>(i));
    plan.fetch.push_back(static_cast<uint32_t>(i));
    plan.fetch_bytes += chunk.Stored_Size();
    plan.fetch_size += chunk.size;
  }
  return plan;
}

uint64_t Plan_Cost(const Fetch_Plan& plan, uint64_t index_size, uint64_t request_cost) {
  const uint64_t requests = plan.fetch.size() + (index_size != 0 ? 1 : 0);
  return index_size + plan.fetch_bytes + requests * request_cost;
}

bool Whole_File_Is_Cheaper(const Fetch_Plan& plan, uint64_t file_size, uint64_t index_size,
                           uint64_t request_cost) {
  // A tie goes to the whole file. With 3 chunks of 1000 bytes together, a 500-byte index and a
  // request cost of 200, the plan costs 500 + 1000 + 4 * 200 = 2300, so a file of 2100 bytes is
  // fetched whole.
  return file_size + request_cost <= Plan_Cost(plan, index_size, request_cost);
}
