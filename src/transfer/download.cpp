#include "transfer/download.h"

#include <libdeflate.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/file_descriptor.h"
#include "platform/local_file_error.h"
#include "platform/writeback.h"

namespace {
constexpr int64_t DOT_BYTES = 1024;
// Reads from the stream take what it holds in one go; the dots do not depend on their size.
constexpr size_t READ_BYTES = 16 * 1024;
// Writing each piece straight to the system would cost a call per piece.
constexpr size_t WRITE_BUFFER_BYTES = 64 * 1024;
}  // namespace

Download_Sink::Download_Sink(Temp_Dir& dir, std::string name, Download_Expect expect)
    : Download_Sink(dir, name, std::move(expect), dir.Create(name)) {}

Download_Sink::Download_Sink(Temp_Dir& dir, std::string name, Download_Expect expect,
                             File_Descriptor fd)
    : dir_(dir),
      name_(std::move(name)),
      path_(dir.Path() + name_),
      expect_(std::move(expect)),
      write_buffer_(WRITE_BUFFER_BYTES) {
  // "w" on a descriptor truncates nothing: writing goes on where the descriptor stands.
  file_.reset(fdopen(fd.Get(), "wb"));
  if (!file_) throw Local_File_Error("cannot create", path_, errno);
  fd.Release();
  std::setvbuf(file_.get(), reinterpret_cast<char*>(write_buffer_.get()), _IOFBF,
               WRITE_BUFFER_BYTES);
  if (expect_.sha256) sha256_.emplace();
}

std::unique_ptr<Download_Sink> Download_Sink::Continue(Temp_Dir& dir, const std::string& name,
                                                       const Download_Expect& expect) {
  File_Descriptor fd = dir.Adopt(name);
  if (fd.Get() < 0) return nullptr;
  const int raw = fd.Get();
  std::unique_ptr<Download_Sink> sink(new Download_Sink(dir, name, expect, std::move(fd)));
  // The bytes on disk count as taken: read them once, front to back, for the checksums.
  Aligned_Buffer block(WRITE_BUFFER_BYTES);
  char* data = reinterpret_cast<char*>(block.get());
  for (;;) {
    const ssize_t got = read(raw, data, WRITE_BUFFER_BYTES);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw Local_File_Error("cannot read", sink->path_, errno);
    if (got == 0) break;
    const size_t size = static_cast<size_t>(got);
    if (expect.size >= 0 && sink->bytes_ + got > expect.size) return nullptr;
    sink->crc_ = libdeflate_crc32(sink->crc_, data, size);
    if (sink->sha256_) sink->sha256_->Update(data, size);
    sink->bytes_ += got;
  }
  return sink;
}

void Download_Sink::Restart() {
  errno = 0;
  if (std::fflush(file_.get()) != 0 || ftruncate(fileno(file_.get()), 0) != 0 ||
      std::fseek(file_.get(), 0, SEEK_SET) != 0) {
    throw Local_File_Error("cannot write", path_, errno != 0 ? errno : EIO);
  }
  crc_ = 0;
  if (sha256_) sha256_->Final();
  bytes_ = 0;
  dots_given_ = 0;
  over_size_ = false;
}

Download_Sink::~Download_Sink() = default;

bool Download_Sink::Write(const char* data, size_t size) {
  if (over_size_) return false;
  size_t take = size;
  if (expect_.size >= 0 && bytes_ + static_cast<int64_t>(size) > expect_.size) {
    // Endless data must not fill the disk: nothing beyond the expected size is taken.
    take = static_cast<size_t>(expect_.size - bytes_);
    over_size_ = true;
  }
  errno = 0;
  if (take > 0 && std::fwrite(data, 1, take, file_.get()) != take) {
    throw Local_File_Error("cannot write", path_, errno != 0 ? errno : EIO);
  }
  crc_ = libdeflate_crc32(crc_, data, take);
  if (sha256_) sha256_->Update(data, take);
  bytes_ += static_cast<int64_t>(take);
  return !over_size_;
}

int Download_Sink::Take_Dots() {
  const int64_t due = (bytes_ + DOT_BYTES - 1) / DOT_BYTES;
  const int64_t dots = due - dots_given_;
  dots_given_ = due;
  return static_cast<int>(dots);
}

Download_Result Download_Sink::Finish() {
  // The last buffered bytes reach the file here; a full disk may only show now.
  errno = 0;
  if (std::fflush(file_.get()) != 0) {
    throw Local_File_Error("cannot write", path_, errno != 0 ? errno : EIO);
  }
  // The copy heads for the disk while the next file downloads; installing it over the old one
  // later would otherwise wait for that.
  Start_Writeback(fileno(file_.get()));
  dir_.Note_Written(name_, fileno(file_.get()));
  if (std::fclose(file_.release()) != 0) {
    throw Local_File_Error("cannot write", path_, errno != 0 ? errno : EIO);
  }
  if (over_size_ || (expect_.size >= 0 && bytes_ != expect_.size)) return DOWNLOAD_SIZE_MISMATCH;
  if (expect_.crc != 0 && crc_ != expect_.crc) return DOWNLOAD_CRC_MISMATCH;
  if (sha256_ && sha256_->Final() != *expect_.sha256) return DOWNLOAD_SHA256_MISMATCH;
  return DOWNLOAD_OK;
}

int Download_To_File(Dual_Output& out, Temp_Dir& dir, const std::string& name,
                     Source_File* stream, const Download_Expect& expect) {
  if (stream == nullptr) return DOWNLOAD_NO_STREAM;
  Download_Sink sink(dir, name, expect);
  char block[READ_BYTES];
  for (;;) {
    const size_t count = stream->Read(block, sizeof block);
    if (count == 0) break;
    const bool more = sink.Write(block, count);
    for (int dots = sink.Take_Dots(); dots > 0; --dots) out.Progress('.');
    if (!more) break;
  }
  return sink.Finish();
}

int Download_To_File(Dual_Output& out, Temp_Dir& dir, const std::string& name,
                     Source_File* stream, uint32_t expected_crc) {
  Download_Expect expect;
  expect.crc = expected_crc;
  return Download_To_File(out, dir, name, stream, expect);
}
