// A new file written in large chunks, with the SHA-256 of its bytes computed beside the writing
// on threads of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "localfs/sha256.h"
#include "platform/aligned_buffer.h"
#include "platform/file_descriptor.h"

struct Chunk_Thread;

// Bytes are gathered in a ring of page-aligned chunks; each full chunk is written with one
// system call. With a SHA-256 asked for, one thread writes the full chunks and another hashes
// them while the caller fills the next ones: hashing in line would cost a download over a fast
// link a third of its speed, and one thread doing both would be slower than the download. The
// threads are kept for the files that follow. A file that fits in one chunk is written and
// hashed in line, and so is what a thread that cannot be started (a low limit of processes)
// would have done.
class Chunked_File {
 public:
  enum Hashing { NO_SHA256, WITH_SHA256 };

  // Takes over the open file `file`; `path` names it in errors. Throws std::bad_alloc when the
  // chunks or a hash context cannot be had.
  Chunked_File(File_Descriptor file, std::string path, Hashing hashing);
  // Writes what is gathered, errors ignored, and closes the file: an abandoned file keeps what
  // was given to it.
  ~Chunked_File();
  Chunked_File(const Chunked_File&) = delete;
  Chunked_File& operator=(const Chunked_File&) = delete;

  // Takes the next bytes. Throws Local_File_Error("cannot write", ...) when a chunk cannot be
  // written (one written on a thread shows at a later chunk or at Flush).
  void Write(const void* data, size_t size);
  // Counts bytes the file already holds ahead of the ones to come, a partial taken over: they
  // are hashed in line and never written again. Only before the first Write, with the file
  // positioned after them.
  void Take_Existing(const void* data, size_t size);
  // Drops every byte, the file's included, for a download that starts over: the file is
  // truncated and the hash begins afresh. Throws Local_File_Error.
  void Truncate();
  // Writes what is gathered and waits until every byte is written and hashed. Throws
  // Local_File_Error.
  void Flush();
  // Closes the file after Flush. Throws Local_File_Error when the close reports a failed write.
  void Close();
  File_Handle Fd() const { return file_.Get(); }
  // After Flush: the SHA-256 of every byte written. Only WITH_SHA256.
  Sha256_Digest Sha256_Final() { return sha256_->Final(); }

 private:
  static constexpr size_t CHUNK_BYTES = 128 * 1024;
  // Enough chunks in flight that the threads' moments of delay never hold the writer up.
  static constexpr size_t CHUNKS = 8;

  // One of the two threads, and its count of chunks when this file took it.
  struct Helper {
    Chunk_Thread* thread = nullptr;
    uint64_t first = 0;
  };

  unsigned char* Chunk(uint64_t index) const {
    return ring_->get() + (index % CHUNKS) * CHUNK_BYTES;
  }
  void Write_All(const unsigned char* data, size_t size);
  void Take_Helpers();
  // Writes and hashes the chunk being filled, `size` bytes of it, or hands it to the threads,
  // and moves on to the next chunk once the ring has room. Throws Local_File_Error when a write
  // failed.
  void Hand_Over(size_t size);
  // Waits until `helper` has done all but `behind` of the chunks handed to it.
  void Wait_For(const Helper& helper, uint64_t behind) const;
  // Waits until the threads are done with every chunk, and gives them back. Returns 0, or the
  // errno of a write on the thread that failed.
  int Finish_Helpers();

  File_Descriptor file_;
  std::string path_;
  // Taken from the files written before where there is one: a fresh ring costs a page fault
  // for every page of it.
  std::unique_ptr<Aligned_Buffer> ring_;
  uint64_t filling_ = 0;  // the index of the chunk being filled
  size_t filled_ = 0;     // of its bytes
  std::optional<Sha256> sha256_;
  bool helpers_asked_ = false;
  Helper writer_;
  Helper hasher_;
};
