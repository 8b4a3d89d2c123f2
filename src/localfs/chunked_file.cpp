#include "localfs/chunked_file.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/local_file_error.h"

// A thread that hashes the chunks of one file at a time. The counts only ever grow: a file that
// takes the thread goes on from the counts it finds.
struct Hash_Thread {
  struct Job {
    const unsigned char* data;
    size_t size;
  };
  // More slots than chunks can be in flight.
  static constexpr size_t JOBS = 16;

  Sha256* sha256 = nullptr;  // the file's, set before its first chunk is handed over
  std::array<Job, JOBS> jobs{};
  std::atomic<uint64_t> handed{0};
  std::atomic<uint64_t> hashed{0};
  std::atomic<bool> stopping{false};
  std::thread thread;

  void Run();
};

namespace {

// A writer fills a chunk in about the time the thread hashes it: a short spin on the count
// saves the system calls of going to sleep and being woken for nearly every chunk.
constexpr auto SPIN = std::chrono::microseconds(200);

// Waits until `count` differs from `seen`, spinning first. Returns the count then.
uint64_t Wait_For_Change(const std::atomic<uint64_t>& count, uint64_t seen) {
  const auto until = std::chrono::steady_clock::now() + SPIN;
  for (;;) {
    const uint64_t now = count.load(std::memory_order_acquire);
    if (now != seen) return now;
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::yield();
  }
  count.wait(seen, std::memory_order_acquire);
  return count.load(std::memory_order_acquire);
}

// The hash threads of the process, kept between files.
class Hash_Threads {
 public:
  ~Hash_Threads() {
    for (const auto& worker : all_) {
      worker->stopping = true;
      // The count moves so that the waiting thread looks; it finds the stop.
      worker->handed.fetch_add(1, std::memory_order_release);
      worker->handed.notify_one();
      worker->thread.join();
    }
  }

  // An idle thread, or a new one; null when none can be started.
  Hash_Thread* Take() {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      Hash_Thread* worker = idle_.back();
      idle_.pop_back();
      return worker;
    }
    auto worker = std::make_unique<Hash_Thread>();
    try {
      worker->thread = std::thread([raw = worker.get()] { raw->Run(); });
    } catch (const std::system_error&) {
      return nullptr;
    }
    all_.push_back(std::move(worker));
    return all_.back().get();
  }

  void Give_Back(Hash_Thread* worker) {
    std::lock_guard lock(mutex_);
    idle_.push_back(worker);
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<Hash_Thread>> all_;
  std::vector<Hash_Thread*> idle_;
};

Hash_Threads& Threads() {
  static Hash_Threads threads;
  return threads;
}

// The rings of files written before, for the next ones.
std::mutex spare_rings_mutex;
std::vector<std::unique_ptr<Aligned_Buffer>> spare_rings;

std::unique_ptr<Aligned_Buffer> Take_Ring(size_t size) {
  {
    std::lock_guard lock(spare_rings_mutex);
    if (!spare_rings.empty()) {
      std::unique_ptr<Aligned_Buffer> ring = std::move(spare_rings.back());
      spare_rings.pop_back();
      return ring;
    }
  }
  return std::make_unique<Aligned_Buffer>(size);
}

void Give_Back_Ring(std::unique_ptr<Aligned_Buffer> ring) {
  std::lock_guard lock(spare_rings_mutex);
  spare_rings.push_back(std::move(ring));
}

}  // namespace

void Hash_Thread::Run() {
  uint64_t done = hashed.load(std::memory_order_relaxed);
  for (;;) {
    const uint64_t ready = Wait_For_Change(handed, done);
    if (stopping) return;
    for (; done < ready; ++done) {
      const Job& job = jobs[done % JOBS];
      sha256->Update(job.data, job.size);
      hashed.store(done + 1, std::memory_order_release);
      hashed.notify_one();
    }
  }
}

Chunked_File::Chunked_File(File_Descriptor file, std::string path, Hashing hashing)
    : file_(std::move(file)), path_(std::move(path)), ring_(Take_Ring(CHUNK_BYTES * CHUNKS)) {
  if (hashing == WITH_SHA256) sha256_.emplace();
}

Chunked_File::~Chunked_File() {
  if (file_.Get() >= 0 && filled_ > 0) {
    try {
      Write_All(Chunk(filling_), filled_);
    } catch (const Local_File_Error&) {
      // Keeping what can be kept; the caller is already on its way out.
    }
  }
  Finish_Hashing();
  Give_Back_Ring(std::move(ring_));
}

void Chunked_File::Write(const void* data, size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const size_t take = std::min(size, CHUNK_BYTES - filled_);
    std::memcpy(Chunk(filling_) + filled_, bytes, take);
    filled_ += take;
    bytes += take;
    size -= take;
    if (filled_ == CHUNK_BYTES) {
      Write_All(Chunk(filling_), CHUNK_BYTES);
      Hash_Behind(CHUNK_BYTES);
    }
  }
}

void Chunked_File::Flush() {
  if (filled_ == 0) return;
  Write_All(Chunk(filling_), filled_);
  Hash_Behind(filled_);
}

void Chunked_File::Close() {
  if (const int error = file_.Close(); error != 0) {
    throw Local_File_Error("cannot write", path_, error);
  }
}

Sha256_Digest Chunked_File::Sha256_Final() {
  Finish_Hashing();
  return sha256_->Final();
}

void Chunked_File::Write_All(const unsigned char* data, size_t size) {
  while (size > 0) {
    const ssize_t done = write(file_.Get(), data, size);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) throw Local_File_Error("cannot write", path_, done < 0 ? errno : EIO);
    data += done;
    size -= static_cast<size_t>(done);
  }
}

void Chunked_File::Hash_Behind(size_t size) {
  static_assert(CHUNKS < Hash_Thread::JOBS, "a job slot for every chunk in flight");
  filled_ = 0;
  if (!sha256_) return;
  // Taken with the first full chunk: a file that fits one is hashed in line, with no hand-over.
  if (!thread_asked_ && size == CHUNK_BYTES) {
    thread_asked_ = true;
    thread_ = Threads().Take();
    if (thread_ != nullptr) {
      thread_->sha256 = &*sha256_;
      first_ = thread_->handed.load(std::memory_order_relaxed);
    }
  }
  if (thread_ == nullptr) {
    sha256_->Update(Chunk(filling_), size);
    return;
  }
  const uint64_t handed = first_ + filling_;
  thread_->jobs[handed % Hash_Thread::JOBS] = {Chunk(filling_), size};
  thread_->handed.store(handed + 1, std::memory_order_release);
  thread_->handed.notify_one();
  ++filling_;
  // The next chunk to fill is the oldest of the ring: the thread must be done with it.
  for (uint64_t hashed = thread_->hashed.load(std::memory_order_acquire);
       handed + 1 - hashed >= CHUNKS;) {
    hashed = Wait_For_Change(thread_->hashed, hashed);
  }
}

void Chunked_File::Finish_Hashing() {
  if (thread_ == nullptr) return;
  const uint64_t handed = first_ + filling_;
  for (uint64_t hashed = thread_->hashed.load(std::memory_order_acquire); hashed != handed;) {
    hashed = Wait_For_Change(thread_->hashed, hashed);
  }
  Threads().Give_Back(thread_);
  thread_ = nullptr;
}
