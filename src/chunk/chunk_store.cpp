/*
 * Keeps chunks and indexes as files named by their SHA-256 and reads them back. Store_File cuts a
 * file, stores its distinct chunks on several threads and returns the index; Store_Index stores
 * index bytes. Both leave new objects as temporary files listed in pending_, which Commit names
 * and the destructor deletes if Commit never ran. While helper threads run, mutex_ guards pending_
 * and counts_; known_ has no lock, so one store must not run two Store_File calls at once. The
 * Load_ functions read a store without a Chunk_Store object.
 */
#include "chunk/chunk_store.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "chunk/cutter.h"
#include "localfs/atomic_file.h"
#include "platform/file_io.h"
#include "platform/local_file_error.h"
#include "platform/system_error.h"

namespace {

// Reads the whole regular file `path`, refusing one larger than `max`. Returns 0 or errno.
int Read_Object(const std::string& path, uint64_t max, std::string& out) {
  File_Descriptor file;
  if (const int error = Open_Regular_File(path, file); error != 0) return error;
  uint64_t size = 0;
  if (const int error = File_Size(file.Get(), size); error != 0) return error;
  // Checked before the buffer is sized, so an oversized object costs no memory. Callers tell EFBIG
  // apart from a failed read.
  if (size > max) return EFBIG;
  out.resize(static_cast<size_t>(size));
  return Read_Exactly_At(file.Get(), 0, out.data(), out.size());
}

// The stored size field that the bytes `stored` of the chunk `sha256` of `size` bytes stand
// for: 0 when they are its bytes, their count when they are a zstd frame of them; -1 when they
// are neither.
int64_t Stored_Form(const Sha256_Digest& sha256, uint32_t size, const std::string& stored,
                    Chunk_Inflater& inflater) {
  // The length alone tells the form. For a chunk of 5000 bytes, 5000 stored bytes must hash to its
  // name and give 0, 1800 are tried as a frame and give 1800, and 5001 are refused.
  if (stored.size() == size) return Sha256_Of(stored) == sha256 ? 0 : -1;
  if (stored.size() > size || stored.empty()) return -1;
  Index_Chunk chunk{sha256, size, static_cast<uint32_t>(stored.size()), 0};
  // An object does not record the parameters its chunk was cut with, and files cut with different
  // ones may share it.
  Chunk_Params any{64, 256, CHUNK_SIZE_LIMIT, 0};
  std::string inflated;
  std::string error;
  return inflater.Inflate(chunk, any, stored, inflated, error) == 0
             ? static_cast<int64_t>(stored.size())
             : -1;
}

}  // namespace

std::string Chunk_Object_Path(const Sha256_Digest& sha256) {
  const std::string hex = Sha256_Hex(sha256);
  // The first two hex digits spread the chunks over at most 256 folders.
  return std::string(Chunk_Store_Dir) + "/" + hex.substr(0, 2) + "/" + hex;
}

std::string Index_Object_Path(const Sha256_Digest& sha256) {
  return std::string(Chunk_Store_Dir) + "/index/" + Sha256_Hex(sha256);
}

size_t Chunk_Store::Digest_Hash::operator()(const Sha256_Digest& digest) const {
  size_t value = 0;
  std::memcpy(&value, digest.bytes.data(), sizeof value);
  return value;
}

Chunk_Store::Chunk_Store(std::string dir, unsigned threads)
    : dir_(std::move(dir)), threads_(threads == 0 ? 1 : threads) {}

Chunk_Store::~Chunk_Store() {
  // Commit empties the list on success, so this only touches uncommitted work. After a Commit that
  // failed midway, names already given stay and only the temporary ones go.
  for (const Pending& pending : pending_) Remove_File(pending.temp);
}

std::string Chunk_Store::Object(const std::string& relative) const {
  // An empty `dir_` leaves the path relative to the working directory.
  return dir_.empty() || dir_.back() == '/' ? dir_ + relative : dir_ + "/" + relative;
}

void Chunk_Store::Write_Pending(const std::string& relative, std::string_view bytes) {
  const std::string path = Object(relative);
  // The folders on the way: chunks/ and chunks/ab/ or chunks/index/.
  for (size_t slash = relative.find('/'); slash != std::string::npos;
       slash = relative.find('/', slash + 1)) {
    const std::string folder = Object(relative.substr(0, slash));
    if (const int error = Make_Directory(folder); error != 0) {
      throw Local_File_Error("cannot create directory", folder, error);
    }
  }
  // Shared by every store in the process, so threads writing at the same time draw different
  // numbers.
  static std::atomic<unsigned> counter{0};
  File_Descriptor file;
  std::string temp;
  int error = EEXIST;
  // A name taken by another build, or left by one that was killed, is passed over.
  for (int attempt = 0; error == EEXIST && attempt < 100; ++attempt) {
    // The temporary file lies in the object's own folder, where Commit can link it to its final
    // name, and carries the suffix Remove_Leftovers looks for.
    temp = path + "." + std::to_string(counter.fetch_add(1)) + std::string(ATOMIC_TEMP_SUFFIX);
    error = Create_New_File(temp, file);
  }
  if (error != 0) throw Local_File_Error("cannot write", path, error);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Noted before the first byte is written, so the destructor also removes a file whose write
    // fails.
    pending_.push_back({temp, path});
  }
  if ((error = Write_All(file.Get(), bytes.data(), bytes.size())) != 0 ||
      (error = file.Close()) != 0) {
    throw Local_File_Error("cannot write", path, error);
  }
}

int64_t Chunk_Store::Stored_Field(const Sha256_Digest& sha256, uint32_t size,
                                  Chunk_Inflater& inflater) {
  const std::string path = Object(Chunk_Object_Path(sha256));
  std::string stored;
  // Neither form may be longer than the chunk, so `size` is the limit, and a larger object counts
  // as damaged, not as unreadable.
  const int error = Read_Object(path, size, stored);
  if (error == ENOENT) return -1;
  if (error != 0 && error != EFBIG) throw Local_File_Error("cannot read", path, error);
  const int64_t field = error == 0 ? Stored_Form(sha256, size, stored, inflater) : -1;
  if (field < 0) {
    throw Local_File_Error("cannot use", path,
                           "damaged: not the chunk its name says; remove it and build again",
                           EINVAL);
  }
  return field;
}

uint32_t Chunk_Store::Store_Chunk(const Sha256_Digest& sha256, std::string_view data,
                                  Chunk_Deflater& deflater, Chunk_Inflater& inflater) {
  const auto size = static_cast<uint32_t>(data.size());
  // An object already there decides the field, even if compressing now would give another length:
  // the index must describe the bytes the store really holds.
  if (const int64_t field = Stored_Field(sha256, size, inflater); field >= 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_.chunks_kept;
    return static_cast<uint32_t>(field);
  }
  std::string frame;
  const bool compressed = deflater.Deflate(data, frame);
  const std::string_view stored = compressed ? std::string_view(frame) : data;
  Write_Pending(Chunk_Object_Path(sha256), stored);
  // Taken only after Write_Pending, which locks the same non-recursive mutex itself; holding it
  // across that call would deadlock. Compression and writing also stay outside the lock.
  std::lock_guard<std::mutex> lock(mutex_);
  ++counts_.chunks_written;
  counts_.bytes_written += stored.size();
  return compressed ? static_cast<uint32_t>(frame.size()) : 0;
}

Chunk_Index Chunk_Store::Store_File(const std::string& path, const Chunk_Params& params) {
  File_Descriptor file;
  if (const int error = Open_Regular_File(path, file); error != 0) {
    throw Local_File_Error("cannot read", path, error);
  }
  Chunk_Index index;
  index.params = params;
  Sha256 file_hash;
  const int cut = Cut_File(file.Get(), params, [&](const Cut_Chunk& chunk) {
    // The file's digest is fed from the same read as the chunk digests, so both describe the same
    // bytes. The stored size stays 0 until the last loop of this method.
    file_hash.Update(chunk.data, chunk.size);
    index.chunks.push_back(Index_Chunk{chunk.sha256, chunk.size, 0, chunk.offset});
  });
  if (cut != 0) throw Local_File_Error("cannot read", path, cut);
  index.file_sha256 = file_hash.Final();
  // The last chunk ends where the file does: offset 9000 and 1200 bytes make 10200.
  index.file_size = index.chunks.empty() ? 0 : index.chunks.back().offset + index.chunks.back().size;

  // Each chunk new to this store once, compressed on several threads: at the level the store
  // uses a core compresses some 10 MB/s.
  std::vector<size_t> jobs;
  std::unordered_map<Sha256_Digest, bool, Digest_Hash> queued;
  for (size_t i = 0; i < index.chunks.size(); ++i) {
    const Sha256_Digest& sha256 = index.chunks[i].sha256;
    // A chunk stored for an earlier file may still be pending and so not found under its name.
    // Without known_ it would be written again, and Commit would fail on the second link. A repeat
    // within this file is neither queued nor counted.
    if (known_.count(sha256) != 0) {
      ++counts_.chunks_kept;
    } else if (queued.emplace(sha256, true).second) {
      jobs.push_back(i);
    }
  }
  std::vector<uint32_t> fields(jobs.size());
  std::atomic<size_t> next{0};
  std::mutex failure_mutex;
  std::exception_ptr failure;
  const auto work = [&] {
    try {
      Chunk_Deflater deflater;
      Chunk_Inflater inflater;
      std::string data;
      // Each job number goes to exactly one thread, and `fields` already has its full length, so
      // results are written without a lock.
      for (size_t job = next++; job < jobs.size(); job = next++) {
        const Index_Chunk& chunk = index.chunks[jobs[job]];
        data.resize(chunk.size);
        if (const int error = Read_Exactly_At(file.Get(), chunk.offset, data.data(), data.size());
            error != 0) {
          throw Local_File_Error("cannot read", path, error);
        }
        // The file is read a second time here. Hashing again keeps bytes that changed since the
        // cut from being stored under the old digest.
        if (Sha256_Of(data) != chunk.sha256) {
          throw Local_File_Error("cannot publish", path, "it changed while it was cut", EAGAIN);
        }
        fields[job] = Store_Chunk(chunk.sha256, data, deflater, inflater);
      }
    } catch (...) {
      // An exception leaving a thread would end the process, so the first is kept for the caller.
      // Moving `next` to the end makes the other threads stop after their current job.
      std::lock_guard<std::mutex> lock(failure_mutex);
      if (!failure) failure = std::current_exception();
      next = jobs.size();
    }
  };
  std::vector<std::thread> helpers;
  // Roughly one thread per four jobs, up to threads_: 3 jobs use 1, 10 use 3. The calling thread
  // is one of them, so the loop below starts at 1.
  const size_t wanted = std::min<size_t>(threads_, jobs.size() / 4 + 1);
  for (size_t i = 1; i < wanted; ++i) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads; the work gets done all the same
    }
  }
  work();
  // All helpers are joined before anything is rethrown, because they use this call's local
  // variables.
  for (std::thread& helper : helpers) helper.join();
  if (failure) std::rethrow_exception(failure);

  for (size_t job = 0; job < jobs.size(); ++job) known_[index.chunks[jobs[job]].sha256] = fields[job];
  // The lookup cannot miss: each digest was either known before or queued and has just been
  // entered.
  for (Index_Chunk& chunk : index.chunks) chunk.stored = known_.at(chunk.sha256);
  return index;
}

Sha256_Digest Chunk_Store::Store_Index(const std::string& bytes) {
  const Sha256_Digest sha256 = Sha256_Of(bytes);
  const std::string relative = Index_Object_Path(sha256);
  const std::string path = Object(relative);
  std::string there;
  const int error = Read_Object(path, CHUNK_INDEX_MAX, there);
  if (error == ENOENT) {
    Write_Pending(relative, bytes);
    ++counts_.indexes_written;
  } else if (error != 0 && error != EFBIG) {
    throw Local_File_Error("cannot read", path, error);
  } else if (error == EFBIG || there != bytes) {
    throw Local_File_Error("cannot use", path,
                           "damaged: not the index its name says; remove it and build again",
                           EINVAL);
  }
  return sha256;
}

void Chunk_Store::Commit() {
  if (pending_.empty()) return;
  // The order matters: the first sync puts the data on disk before any name points to it, and the
  // one at the end does the same for the names.
  if (const int error = Sync_File_System(dir_); error != 0) {
    throw Local_File_Error("cannot write", dir_, error);
  }
  for (const Pending& pending : pending_) {
    // An existing name is reported, not replaced.
    if (const int error = Link_New_Name(pending.temp, pending.name); error != 0) {
      // Another build got there first; what it stored may differ in form from what the index
      // of this one says.
      throw Local_File_Error("cannot write", pending.name,
                             error == EEXIST ? "written meanwhile by another build; build again"
                                             : System_Error_Text(error),
                             error);
    }
  }
  for (const Pending& pending : pending_) Remove_File(pending.temp);
  pending_.clear();
  if (const int error = Sync_File_System(dir_); error != 0) {
    throw Local_File_Error("cannot write", dir_, error);
  }
}

void Chunk_Store::Remove_Leftovers() {
  namespace fs = std::filesystem;
  std::error_code error;
  // If the store folder does not exist yet, `error` is set and the loop never starts.
  for (fs::recursive_directory_iterator entry(Object(Chunk_Store_Dir), error), end;
       !error && entry != end; entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    // Depth 1 means files inside chunks/ab/ or chunks/index/. The length test also keeps the
    // subtraction below from wrapping.
    if (entry.depth() == 1 && name.size() > ATOMIC_TEMP_SUFFIX.size() &&
        name.compare(name.size() - ATOMIC_TEMP_SUFFIX.size(), std::string::npos,
                     ATOMIC_TEMP_SUFFIX) == 0) {
      if (const int failed = Remove_File(entry->path().string()); failed != 0 && failed != ENOENT) {
        throw Local_File_Error("cannot remove", entry->path().string(), failed);
      }
    }
  }
}

int Load_Stored_Chunk(const std::string& dir, const Index_Chunk& chunk, const Chunk_Params& params,
                      Chunk_Inflater& inflater, std::string& out, std::string& error) {
  const std::string relative = Chunk_Object_Path(chunk.sha256);
  std::string stored;
  const int read = Read_Object(dir.empty() || dir.back() == '/' ? dir + relative : dir + "/" + relative,
                               chunk.Stored_Size(), stored);
  // An object over the recorded size is a fault of its content, so it becomes -1 with a text
  // instead of an errno. A shorter one is left to Inflate.
  if (read == EFBIG) {
    error = "larger than the index says";
    return -1;
  }
  if (read != 0) return read;
  return inflater.Inflate(chunk, params, stored, out, error);
}

int Load_Store_Object(const std::string& dir, const std::string& relative, uint64_t max,
                      std::string& out) {
  // The bytes are handed back unchecked; the caller has to hold them against a record, as
  // Read_Chunk_Index does.
  return Read_Object(dir.empty() || dir.back() == '/' ? dir + relative : dir + "/" + relative,
                     max, out);
}
