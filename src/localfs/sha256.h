// SHA-256 of bytes as they stream past, and of local files.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/file_descriptor.h"

struct evp_md_ctx_st;

struct Sha256_Digest {
  std::array<uint8_t, 32> bytes{};

  bool operator==(const Sha256_Digest&) const = default;
};

// The 64 lower-case hex digits of `digest`.
std::string Sha256_Hex(const Sha256_Digest& digest);

// Reads exactly 64 hex digits (either letter case) into `out`. Returns false, leaving `out`
// alone, for any other text.
bool Parse_Sha256_Hex(std::string_view text, Sha256_Digest& out);

// A running SHA-256. Update may be called with blocks of any size, as often as bytes arrive;
// Final gives the digest of everything fed since construction or the last Final, and starts
// over. Throws std::bad_alloc when the library cannot set up a context.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(const void* data, size_t size);
  void Update(std::string_view data) { Update(data.data(), data.size()); }
  Sha256_Digest Final();

 private:
  evp_md_ctx_st* context_;
};

// The SHA-256 of `data`.
Sha256_Digest Sha256_Of(std::string_view data);

// Reads the file at `path` (the program's spelling, backslashes allowed) front to back and puts
// its SHA-256 into `digest_out` and its length into `size_out`. Returns 0 when the whole file
// was read, else the errno of the failed open or read (EISDIR for a directory), with
// `digest_out` and `size_out` left alone.
int File_SHA256(const std::string& path, Sha256_Digest& digest_out, uint64_t& size_out);

// As File_SHA256, for the open file `file` from where it stands; the errno of a failed read.
int Descriptor_SHA256(File_Handle file, Sha256_Digest& digest_out, uint64_t& size_out);

// As File_SHA256, in the same single pass also the file's CRC-32 into `crc_out`, for a
// publisher that records both.
int File_CRC32_SHA256(const std::string& path, uint32_t& crc_out, Sha256_Digest& digest_out,
                      uint64_t& size_out);

// As File_CRC32_SHA256, for the open file `file` from where it stands; the errno of a failed
// read.
int Descriptor_CRC32_SHA256(File_Handle file, uint32_t& crc_out, Sha256_Digest& digest_out,
                            uint64_t& size_out);
