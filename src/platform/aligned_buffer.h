// A page-aligned byte buffer for read(2) and write(2): the kernel copies to and from a buffer
// that is not page-aligned at a fraction of the speed.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

class Aligned_Buffer {
 public:
  explicit Aligned_Buffer(size_t size)
      : data_(static_cast<unsigned char*>(std::aligned_alloc(Page, Round_Up(size)))), size_(size) {
    if (data_ == nullptr) throw std::bad_alloc();
  }
  ~Aligned_Buffer() { std::free(data_); }
  Aligned_Buffer(const Aligned_Buffer&) = delete;
  Aligned_Buffer& operator=(const Aligned_Buffer&) = delete;

  unsigned char* get() { return data_; }
  size_t size() const { return size_; }

 private:
  static constexpr size_t Page = 4096;
  static size_t Round_Up(size_t size) { return (size + Page - 1) / Page * Page; }

  unsigned char* data_;
  size_t size_;
};
