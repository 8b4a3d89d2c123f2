// A new file written in large chunks, with the SHA-256 of its bytes computed beside the writing
// on a thread of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "localfs/sha256.h"
#include "platform/aligned_buffer.h"
#include "platform/file_descriptor.h"

struct Hash_Thread;

// Bytes are gathered in a ring of page-aligned chunks; each full chunk is written with one
// system call. With a SHA-256 asked for, a thread hashes every chunk written while the next ones
// fill, so that the writer pays for the hash with little more than a hand-over: hashing in line
// would cost a download over a fast link a third of its speed. The threads are kept for the
// files that follow. Where no thread can be started (a low limit of processes) every chunk is
// hashed in line.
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
  // written.
  void Write(const void* data, size_t size);
  // Writes what is gathered. Throws Local_File_Error.
  void Flush();
  // Closes the file after Flush. Throws Local_File_Error when the close reports a failed write.
  void Close();
  int Fd() const { return file_.Get(); }
  // After Flush: the SHA-256 of every byte written, once the thread has caught up. Only
  // WITH_SHA256.
  Sha256_Digest Sha256_Final();

 private:
  static constexpr size_t CHUNK_BYTES = 128 * 1024;
  // Enough chunks in flight that the thread's moments of delay never hold the writer up.
  static constexpr size_t CHUNKS = 8;

  unsigned char* Chunk(uint64_t index) const {
    return ring_->get() + (index % CHUNKS) * CHUNK_BYTES;
  }
  void Write_All(const unsigned char* data, size_t size);
  // Hands the chunk being filled, `size` bytes of it, to the hash, and moves on to the next one
  // once the ring has room.
  void Hash_Behind(size_t size);
  // Waits until every chunk handed over is hashed, and gives the thread back.
  void Finish_Hashing();

  File_Descriptor file_;
  std::string path_;
  // Taken from the files written before where there is one: a fresh ring costs a page fault
  // for every page of it.
  std::unique_ptr<Aligned_Buffer> ring_;
  uint64_t filling_ = 0;  // the index of the chunk being filled
  size_t filled_ = 0;     // of its bytes
  std::optional<Sha256> sha256_;
  bool thread_asked_ = false;
  Hash_Thread* thread_ = nullptr;  // hashes the chunks handed over, when one could be had
  uint64_t first_ = 0;             // the thread's count of chunks when it was taken
};
