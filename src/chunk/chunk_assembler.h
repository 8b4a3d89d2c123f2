// Writes a chunked file in order, from the chunks local files hold and the chunks fetched.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "chunk/chunk_index.h"
#include "chunk/chunk_plan.h"

// Where the assembled bytes go: the client's download of the file in its temporary directory,
// which computes the file's sums as they pass.
class Chunk_Output {
 public:
  virtual ~Chunk_Output() = default;
  // Takes the next `size` bytes of the file. May throw; the assembly stops then.
  virtual void Write(const unsigned char* data, size_t size) = 0;
};

class Chunk_Assembler {
 public:
  // `index`, `holdings` (with their files open) and `plan` must outlive this object.
  Chunk_Assembler(const Chunk_Index& index, const Chunk_Holdings& holdings, const Fetch_Plan& plan,
                  Chunk_Output& output);

  // Gives the bytes of the fetched chunk at `position` (one of plan.fetch), checked and
  // inflated (Chunk_Inflater). They are kept until their turn, and while the same chunk occurs
  // again later in the file; the caller bounds how far ahead of Next() it fetches. False,
  // taking nothing, for a position the plan does not fetch, one given already, or bytes of
  // another size.
  bool Give(uint32_t position, std::string bytes);

  // Writes every chunk from Next() on that can be written now: held ones read from their
  // local files, fetched ones given. Returns 0; the errno of a failed read of a local file
  // (EIO for one that became shorter), with Next() at the chunk that failed. A local file that
  // changed since it was cut gives other bytes: the SHA-256 of the whole file, checked after,
  // catches that.
  int Write_Ready();

  // The position of the next chunk to write; the count of chunks when the file is written.
  size_t Next() const { return next_; }
  bool Done() const { return next_ == index_.chunks.size(); }
  uint64_t Written() const { return written_; }

 private:
  const Chunk_Index& index_;
  const Chunk_Holdings& holdings_;
  Chunk_Output& output_;
  size_t next_ = 0;
  uint64_t written_ = 0;
  // For each position that is neither held nor fetched: the fetched position of its chunk.
  std::unordered_map<uint32_t, uint32_t> repeats_;
  // For each fetched position: the last position that needs its bytes.
  std::unordered_map<uint32_t, uint32_t> last_use_;
  std::map<uint32_t, std::string> given_;
  std::string block_;
};
