#include "transfer/download.h"

#include <libdeflate.h>

#include <algorithm>
#include <cerrno>

#include "platform/aligned_buffer.h"
#include "platform/file_descriptor.h"
#include "platform/files.h"
#include "platform/local_file_error.h"
#include "platform/writeback.h"

namespace {
constexpr int64_t DOT_BYTES = 1024;
// Reads from the stream take what it holds in one go; the dots do not depend on their size.
constexpr size_t READ_BYTES = 16 * 1024;
// A partial taken over is read back once for its checksums.
constexpr size_t CONTINUE_READ_BYTES = 256 * 1024;
}  // namespace

Download_Sink::Download_Sink(Temp_Dir& dir, std::string name, Download_Expect expect)
    : Download_Sink(dir, name, std::move(expect), dir.Create(name)) {}

Download_Sink::Download_Sink(Temp_Dir& dir, std::string name, Download_Expect expect,
                             File_Descriptor fd)
    : dir_(dir),
      name_(std::move(name)),
      path_(dir.Path() + name_),
      expect_(std::move(expect)),
      file_(std::move(fd), path_,
            expect_.sha256 ? Chunked_File::WITH_SHA256 : Chunked_File::NO_SHA256) {}

std::unique_ptr<Download_Sink> Download_Sink::Continue(Temp_Dir& dir, const std::string& name,
                                                       const Download_Expect& expect) {
  File_Descriptor fd = dir.Adopt(name);
  if (!fd.Valid()) return nullptr;
  const File_Handle raw = fd.Get();
  std::unique_ptr<Download_Sink> sink(new Download_Sink(dir, name, expect, std::move(fd)));
  // The bytes on disk count as taken: read them once, front to back, for the checksums.
  Aligned_Buffer block(CONTINUE_READ_BYTES);
  char* data = reinterpret_cast<char*>(block.get());
  for (;;) {
    const int64_t got = Read_Some(raw, data, CONTINUE_READ_BYTES);
    if (got < 0) throw Local_File_Error("cannot read", sink->path_, errno);
    if (got == 0) break;
    const size_t size = static_cast<size_t>(got);
    if (expect.size >= 0 && sink->bytes_ + got > expect.size) return nullptr;
    sink->crc_ = libdeflate_crc32(sink->crc_, data, size);
    sink->file_.Take_Existing(data, size);
    sink->bytes_ += got;
  }
  return sink;
}

void Download_Sink::Restart() {
  file_.Truncate();
  crc_ = 0;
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
  file_.Write(data, take);
  crc_ = libdeflate_crc32(crc_, data, take);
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
  // The last gathered bytes reach the file here; a full disk may only show now.
  file_.Flush();
  // The copy heads for the disk while the next file downloads; installing it over the old one
  // later would otherwise wait for that.
  Start_Writeback(file_.Fd());
  dir_.Note_Written(name_, file_.Fd());
  finished_ = true;
  file_.Close();
  if (over_size_ || (expect_.size >= 0 && bytes_ != expect_.size)) return DOWNLOAD_SIZE_MISMATCH;
  if (expect_.crc != 0 && crc_ != expect_.crc) return DOWNLOAD_CRC_MISMATCH;
  if (expect_.sha256 && file_.Sha256_Final() != *expect_.sha256) return DOWNLOAD_SHA256_MISMATCH;
  return DOWNLOAD_OK;
}

int Download_To_File(Dual_Output& out, Temp_Dir& dir, const std::string& name,
                     Source_File* stream, const Download_Expect& expect, int64_t* bytes) {
  if (stream == nullptr) return DOWNLOAD_NO_STREAM;
  Download_Sink sink(dir, name, expect);
  // What a progress bar counts towards: the size expected, else the length announced before
  // the first byte (which is what arrived so far when none was announced).
  const int64_t total = expect.size >= 0 ? expect.size : stream->Length();
  out.Transfer_Progress(0, total);
  char block[READ_BYTES];
  for (;;) {
    const size_t count = stream->Read(block, sizeof block);
    if (count == 0) break;
    const bool more = sink.Write(block, count);
    if (bytes != nullptr) *bytes = sink.Bytes();
    for (int dots = sink.Take_Dots(); dots > 0; --dots) out.Progress('.');
    out.Transfer_Progress(sink.Bytes(), total);
    if (!more) break;
  }
  return sink.Finish();
}

int Download_To_File(Dual_Output& out, Temp_Dir& dir, const std::string& name,
                     Source_File* stream, uint32_t expected_crc, int64_t* bytes) {
  Download_Expect expect;
  expect.crc = expected_crc;
  return Download_To_File(out, dir, name, stream, expect, bytes);
}
