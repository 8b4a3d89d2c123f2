#include "update/compare_ahead.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

Compare_Ahead::Compare_Ahead(size_t count, std::function<int(size_t)> compare, unsigned threads,
                             size_t window)
    : count_(count), compare_(std::move(compare)), window_(std::max<size_t>(window, 1)) {
  if (threads < 2 || count_ < 2) return;
  results_.resize(count_);
  done_.resize(count_);
  const size_t workers = std::min<size_t>(threads, count_);
  workers_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) {
    try {
      workers_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      // Under a low limit of processes (ulimit -u, a container's pids.max) no more threads are
      // to be had: the ones started do the work, and with none Take computes each job itself.
      break;
    }
  }
}

Compare_Ahead::~Compare_Ahead() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void Compare_Ahead::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_ready_.wait(lock, [this] {
      return stopping_ || (next_ < count_ && next_ < taken_ + window_);
    });
    if (stopping_) return;
    const size_t index = next_++;
    lock.unlock();
    const int result = compare_(index);
    lock.lock();
    results_[index] = result;
    done_[index] = true;
    result_ready_.notify_all();
  }
}

int Compare_Ahead::Take(size_t index) {
  if (workers_.empty()) return compare_(index);
  std::unique_lock lock(mutex_);
  taken_ = index + 1;
  work_ready_.notify_all();
  if (index >= next_) {
    // No worker has reached it: compute it here rather than wait for one.
    next_ = index + 1;
    lock.unlock();
    return compare_(index);
  }
  result_ready_.wait(lock, [&] { return static_cast<bool>(done_[index]); });
  return results_[index];
}

int Descriptors_Kept_Back() { return static_cast<int>(Compare_Threads()) + 6; }

unsigned Compare_Threads() {
  if (const char* text = std::getenv("NORVANE_CRC_THREADS")) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end != text && *end == '\0' && value >= 1 && value <= 64) {
      return static_cast<unsigned>(value);
    }
  }
  return std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
}
