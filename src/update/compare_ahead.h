// Computes the local comparisons of the file stage ahead of it, on several threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Runs `compare(k)` for k = 0 .. count-1, in that order, at most `window` jobs ahead of the one
// last taken, on `threads` worker threads, or on as many as the system lets it start. With fewer
// than two threads asked, or none started, nothing runs ahead: each job is computed when it is
// taken. `compare` must only read (the file stage's comparisons read
// the installation), so a job computed ahead gives what it would give in turn.
class Compare_Ahead {
 public:
  Compare_Ahead(size_t count, std::function<int(size_t)> compare, unsigned threads,
                size_t window);
  // Stops the workers; a job under way is finished first.
  ~Compare_Ahead();
  Compare_Ahead(const Compare_Ahead&) = delete;
  Compare_Ahead& operator=(const Compare_Ahead&) = delete;

  // The result of job `index`, waiting for it if a worker has it in hand. Jobs are taken in
  // increasing order; a job never taken is simply dropped.
  int Take(size_t index);

 private:
  void Work();

  size_t count_;
  std::function<int(size_t)> compare_;
  size_t window_;
  std::vector<int> results_;  // guarded by mutex_, valid where done_ is set
  std::vector<bool> done_;
  size_t next_ = 0;   // the next job a worker starts
  size_t taken_ = 0;  // every job before this one has been taken or dropped
  bool stopping_ = false;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable result_ready_;
  std::vector<std::thread> workers_;
};

// How many threads compare ahead: NORVANE_CRC_THREADS when it is a number from 1 to 64, else
// the machine's cores, at most 8.
unsigned Compare_Threads();

// The descriptors that transfers at once leave to the rest of the file stage: a file for each
// thread comparing ahead, the list file, a resume note, and the internet client's own.
int Descriptors_Kept_Back();
