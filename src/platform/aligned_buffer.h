// A page-aligned byte buffer for reads and writes: the kernel copies to and from a buffer
// that is not page-aligned at a fraction of the speed.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#ifdef _WIN32
#include <malloc.h>
#endif

class Aligned_Buffer {
 public:
  explicit Aligned_Buffer(size_t size)
      : data_(static_cast<unsigned char*>(Allocate(Round_Up(size)))), size_(size) {
    if (data_ == nullptr) throw std::bad_alloc();
  }
  ~Aligned_Buffer() { Free(data_); }
  Aligned_Buffer(const Aligned_Buffer&) = delete;
  Aligned_Buffer& operator=(const Aligned_Buffer&) = delete;

  unsigned char* get() { return data_; }
  size_t size() const { return size_; }

 private:
  static constexpr size_t Page = 4096;
  static size_t Round_Up(size_t size) { return (size + Page - 1) / Page * Page; }
  // The Windows C library has no aligned_alloc, and memory from its own call must go back
  // through its own free.
#ifdef _WIN32
  static void* Allocate(size_t size) { return _aligned_malloc(size, Page); }
  static void Free(void* data) { _aligned_free(data); }
#else
  static void* Allocate(size_t size) { return std::aligned_alloc(Page, size); }
  static void Free(void* data) { std::free(data); }
#endif

  unsigned char* data_;
  size_t size_;
};
