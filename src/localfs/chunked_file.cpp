#include "localfs/chunked_file.h"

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

#include "platform/files.h"
#include "platform/local_file_error.h"

// A thread that writes or hashes the chunks of one file at a time. The counts only ever grow: a
// file that takes the thread goes on from the counts it finds.
struct Chunk_Thread {
  struct Job {
    const unsigned char* data;
    size_t size;
  };
  // More slots than chunks can be in flight.
  static constexpr size_t JOBS = 16;

  // What the file that took the thread wants of it, set before its first chunk is handed over:
  // a descriptor to write to, or a hash to feed.
  File_Handle fd = NO_FILE;
  Sha256* sha256 = nullptr;
  std::atomic<int> error{0};  // of the first write that failed; the chunks after it are not written
  std::array<Job, JOBS> jobs{};
  std::atomic<uint64_t> handed{0};
  std::atomic<uint64_t> done{0};
  std::atomic<bool> stopping{false};
  std::thread thread;

  void Run();
};

namespace {

// A writer fills a chunk in about the time a thread writes or hashes it: a short spin on the
// count saves the system calls of going to sleep and being woken for nearly every chunk.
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

// The chunk threads of the process, kept between files.
class Chunk_Threads {
 public:
  ~Chunk_Threads() {
    for (const auto& worker : all_) {
      worker->stopping = true;
      // The count moves so that the waiting thread looks; it finds the stop.
      worker->handed.fetch_add(1, std::memory_order_release);
      worker->handed.notify_one();
      worker->thread.join();
    }
  }

  // An idle thread, or a new one; null when none can be started.
  Chunk_Thread* Take() {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      Chunk_Thread* worker = idle_.back();
      idle_.pop_back();
      return worker;
    }
    auto worker = std::make_unique<Chunk_Thread>();
    try {
      worker->thread = std::thread([raw = worker.get()] { raw->Run(); });
    } catch (const std::system_error&) {
      return nullptr;
    }
    all_.push_back(std::move(worker));
    return all_.back().get();
  }

  void Give_Back(Chunk_Thread* worker) {
    std::lock_guard lock(mutex_);
    idle_.push_back(worker);
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<Chunk_Thread>> all_;
  std::vector<Chunk_Thread*> idle_;
};

Chunk_Threads& Threads() {
  static Chunk_Threads threads;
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

void Chunk_Thread::Run() {
  uint64_t finished = done.load(std::memory_order_relaxed);
  for (;;) {
    const uint64_t ready = Wait_For_Change(handed, finished);
    if (stopping) return;
    for (; finished < ready; ++finished) {
      const Job& job = jobs[finished % JOBS];
      if (sha256 != nullptr) {
        sha256->Update(job.data, job.size);
      } else if (error.load(std::memory_order_relaxed) == 0) {
        if (const int failed = Write_All(fd, job.data, job.size); failed != 0) error = failed;
      }
      done.store(finished + 1, std::memory_order_release);
      done.notify_one();
    }
  }
}

Chunked_File::Chunked_File(File_Descriptor file, std::string path, Hashing hashing)
    : file_(std::move(file)), path_(std::move(path)), ring_(Take_Ring(CHUNK_BYTES * CHUNKS)) {
  if (hashing == WITH_SHA256) sha256_.emplace();
}

Chunked_File::~Chunked_File() {
  // What the writer was handed reaches the file before the rest.
  Finish_Helpers();
  if (file_.Valid() && filled_ > 0) {
    try {
      Write_All(Chunk(filling_), filled_);
    } catch (const Local_File_Error&) {
      // Keeping what can be kept; the caller is already on its way out.
    }
  }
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
    if (filled_ == CHUNK_BYTES) Hand_Over(CHUNK_BYTES);
  }
}

void Chunked_File::Take_Existing(const void* data, size_t size) {
  if (sha256_) sha256_->Update(data, size);
}

void Chunked_File::Truncate() {
  // What the threads hold is dropped with the rest; they are taken again with the next chunk.
  Finish_Helpers();
  helpers_asked_ = false;
  filling_ = 0;
  filled_ = 0;
  if (const int error = Truncate_Empty(file_.Get()); error != 0) {
    throw Local_File_Error("cannot write", path_, error);
  }
  if (sha256_) sha256_.emplace();
}

void Chunked_File::Flush() {
  if (filled_ > 0) Hand_Over(filled_);
  if (const int error = Finish_Helpers(); error != 0) {
    throw Local_File_Error("cannot write", path_, error);
  }
}

void Chunked_File::Close() {
  if (const int error = file_.Close(); error != 0) {
    throw Local_File_Error("cannot write", path_, error);
  }
}

void Chunked_File::Write_All(const unsigned char* data, size_t size) {
  if (const int error = ::Write_All(file_.Get(), data, size); error != 0) {
    throw Local_File_Error("cannot write", path_, error);
  }
}

void Chunked_File::Take_Helpers() {
  helpers_asked_ = true;
  for (Helper* helper : {&writer_, &hasher_}) {
    helper->thread = Threads().Take();
    if (helper->thread == nullptr) continue;
    helper->first = helper->thread->handed.load(std::memory_order_relaxed);
  }
  if (writer_.thread != nullptr) {
    writer_.thread->fd = file_.Get();
    writer_.thread->sha256 = nullptr;
    writer_.thread->error = 0;
  }
  if (hasher_.thread != nullptr) hasher_.thread->sha256 = &*sha256_;
}

void Chunked_File::Hand_Over(size_t size) {
  static_assert(CHUNKS < Chunk_Thread::JOBS, "a job slot for every chunk in flight");
  filled_ = 0;
  // Taken with the first full chunk: a file that fits one is done in line, with no hand-over.
  if (sha256_ && !helpers_asked_ && size == CHUNK_BYTES) Take_Helpers();
  const unsigned char* chunk = Chunk(filling_);
  if (writer_.thread == nullptr) Write_All(chunk, size);
  if (sha256_ && hasher_.thread == nullptr) sha256_->Update(chunk, size);
  if (writer_.thread == nullptr && hasher_.thread == nullptr) return;

  if (writer_.thread != nullptr) {
    if (const int error = writer_.thread->error.load(std::memory_order_relaxed); error != 0) {
      throw Local_File_Error("cannot write", path_, error);
    }
  }
  for (const Helper* helper : {&writer_, &hasher_}) {
    if (helper->thread == nullptr) continue;
    const uint64_t index = helper->first + filling_;
    helper->thread->jobs[index % Chunk_Thread::JOBS] = {chunk, size};
    helper->thread->handed.store(index + 1, std::memory_order_release);
    helper->thread->handed.notify_one();
  }
  ++filling_;
  // The next chunk to fill is the oldest of the ring: both threads must be done with it.
  Wait_For(writer_, CHUNKS - 1);
  Wait_For(hasher_, CHUNKS - 1);
}

void Chunked_File::Wait_For(const Helper& helper, uint64_t behind) const {
  if (helper.thread == nullptr) return;
  const uint64_t handed = helper.first + filling_;
  for (uint64_t done = helper.thread->done.load(std::memory_order_acquire);
       handed - done > behind;) {
    done = Wait_For_Change(helper.thread->done, done);
  }
}

int Chunked_File::Finish_Helpers() {
  Wait_For(writer_, 0);
  Wait_For(hasher_, 0);
  const int error = writer_.thread != nullptr ? writer_.thread->error.load() : 0;
  for (Helper* helper : {&writer_, &hasher_}) {
    if (helper->thread != nullptr) Threads().Give_Back(helper->thread);
    helper->thread = nullptr;
  }
  return error;
}
