// Every download into the temporary directory: written as its bytes arrive, checked against
// what it must match, with one progress dot per kilobyte.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "localfs/chunked_file.h"
#include "localfs/sha256.h"
#include "localfs/temp_dir.h"
#include "run/dual_output.h"
#include "transfer/file_source.h"

// What a download must match before it may be installed.
struct Download_Expect {
  uint32_t crc = 0;                     // 0: not checked
  int64_t size = -1;                    // -1: any; otherwise exactly this, and no byte more is taken
  std::optional<Sha256_Digest> sha256;  // none: not checked
};

// How a download ended. Each result but DOWNLOAD_OK keeps the copy from being installed; the
// update run reports every one of them as a checksum failure.
enum Download_Result {
  DOWNLOAD_NO_STREAM = -1,
  DOWNLOAD_OK = 0,
  DOWNLOAD_CRC_MISMATCH = 1,
  DOWNLOAD_SIZE_MISMATCH = 2,  // fewer bytes than expected, or more (the rest was not taken)
  DOWNLOAD_SHA256_MISMATCH = 3,
};

// One download's file in the temporary directory, fed as the bytes arrive. The CRC-32 and, when
// one is expected, the SHA-256 are computed on the way, so the copy is never read back. Serial
// and concurrent downloads both write through it.
class Download_Sink {
 public:
  // Creates the file `name` of `dir` afresh (Temp_Dir::Create). Throws Local_File_Error.
  Download_Sink(Temp_Dir& dir, std::string name, Download_Expect expect);
  // Takes over the partial file `name` that an earlier run left (Temp_Dir::Adopt) and feeds its
  // bytes to the checksums and the count first, so that the download goes on after them; their
  // dots come with the first Take_Dots. Null when there is no such file, or it is longer than
  // the expected size. Throws Local_File_Error when it cannot be read.
  static std::unique_ptr<Download_Sink> Continue(Temp_Dir& dir, const std::string& name,
                                                 const Download_Expect& expect);
  // Closes the file if Finish was not reached; it keeps what was written.
  ~Download_Sink();
  Download_Sink(const Download_Sink&) = delete;
  Download_Sink& operator=(const Download_Sink&) = delete;

  // Takes the next bytes. Returns false when they run past the expected size: the bytes up to
  // it are kept, the download has failed and takes no more. Throws Local_File_Error when the
  // file cannot be written; the bytes count up to the end of the chunk that failed, so that
  // the dots up to a failure do not depend on how the bytes arrived.
  bool Write(const char* data, size_t size);
  // The progress dots not yet handed out: one for each kilobyte begun, so a file of N bytes
  // makes (N + 1023) / 1024 of them, however its bytes arrived.
  int Take_Dots();
  // The dots handed out so far are not handed out again after a Restart: the download that
  // starts over goes on with the line as it stands.
  void Keep_Dots_Shown() { dots_shown_ = std::max(dots_shown_, dots_given_); }
  // Ends the download: the last bytes reach the file, which Temp_Dir notes as written; then
  // judges it against the expectation. Throws Local_File_Error when the file cannot be written.
  Download_Result Finish();
  // Drops every byte taken so far, the file's included, for a download that starts over; the
  // dots start over too. Not after Finish. Throws Local_File_Error.
  void Restart();
  bool Finished() const { return finished_; }

  int64_t Bytes() const { return bytes_; }
  uint32_t Crc() const { return crc_; }
  const std::string& Path() const { return path_; }

 private:
  // Writes through `fd`, which holds the file `name` of `dir` (its position where bytes go on).
  Download_Sink(Temp_Dir& dir, std::string name, Download_Expect expect, File_Descriptor fd);

  Temp_Dir& dir_;
  std::string name_;
  std::string path_;  // for messages
  Download_Expect expect_;
  // Written in large page-aligned chunks, which the kernel copies fastest; the SHA-256, when
  // one is expected, is computed beside the writing.
  Chunked_File file_;
  int64_t bytes_ = 0;
  uint32_t crc_ = 0;
  int64_t dots_given_ = 0;
  int64_t dots_shown_ = 0;  // given before a restart, not to be given again
  bool over_size_ = false;
  bool finished_ = false;
};

// Reads `stream` into the file `name` of `dir`, created afresh, one "." to `out` per kilobyte
// begun and the bytes so far to `out`'s Transfer_Progress, and judges the copy against
// `expect`. Returns a Download_Result; DOWNLOAD_NO_STREAM when `stream` is null, touching no
// file. `bytes`, when given, follows the count of bytes written. Throws Internet_Error or
// Local_File_Error from the stream, Local_File_Error when the copy cannot be created or written
// (it then keeps what was written).
int Download_To_File(Dual_Output& out, Temp_Dir& dir, const std::string& name,
                     Source_File* stream, const Download_Expect& expect,
                     int64_t* bytes = nullptr);

// The same, checking the CRC-32 alone (0: nothing is checked).
int Download_To_File(Dual_Output& out, Temp_Dir& dir, const std::string& name,
                     Source_File* stream, uint32_t expected_crc, int64_t* bytes = nullptr);
