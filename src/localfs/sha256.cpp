#include "localfs/sha256.h"

#include <libdeflate.h>
#include <openssl/evp.h>

#include <cerrno>
#include <new>

#include "localfs/crc32.h"
#include "platform/aligned_buffer.h"
#include "platform/file_descriptor.h"
#include "platform/files.h"
#include "platform/text.h"

namespace {

// Fetched once: an implicit fetch by name on every DigestInit costs more than hashing a
// small file.
const EVP_MD* Sha256_Method() {
  static EVP_MD* method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return method;
}

// Hex digit values by byte, -1 for other bytes: a manifest of a million records holds 64
// million of them, and the comparisons of a branching reader cost more than the hashing.
constexpr std::array<int8_t, 256> HEX_VALUES = [] {
  std::array<int8_t, 256> values{};
  for (int8_t& value : values) value = -1;
  for (int c = 0; c < 10; ++c) values['0' + c] = static_cast<int8_t>(c);
  for (int c = 0; c < 6; ++c) {
    values['a' + c] = static_cast<int8_t>(10 + c);
    values['A' + c] = static_cast<int8_t>(10 + c);
  }
  return values;
}();

}  // namespace

std::string Sha256_Hex(const Sha256_Digest& digest) {
  static const char digits[] = "0123456789abcdef";
  std::string out(64, '0');
  for (size_t i = 0; i < digest.bytes.size(); ++i) {
    out[2 * i] = digits[digest.bytes[i] >> 4];
    out[2 * i + 1] = digits[digest.bytes[i] & 0x0F];
  }
  return out;
}

bool Parse_Sha256_Hex(std::string_view text, Sha256_Digest& out) {
  if (text.size() != 64) return false;
  Sha256_Digest digest;
  int invalid = 0;
  for (size_t i = 0; i < digest.bytes.size(); ++i) {
    const int high = HEX_VALUES[static_cast<uint8_t>(text[2 * i])];
    const int low = HEX_VALUES[static_cast<uint8_t>(text[2 * i + 1])];
    invalid |= high | low;
    digest.bytes[i] = static_cast<uint8_t>(high << 4 | low);
  }
  // -1 sets the sign bit, which no digit value has.
  if (invalid < 0) return false;
  out = digest;
  return true;
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr || Sha256_Method() == nullptr ||
      EVP_DigestInit_ex2(context_, Sha256_Method(), nullptr) != 1) {
    EVP_MD_CTX_free(context_);
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

void Sha256::Update(const void* data, size_t size) {
  if (size != 0) EVP_DigestUpdate(context_, data, size);
}

Sha256_Digest Sha256::Final() {
  Sha256_Digest digest;
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_, digest.bytes.data(), &length);
  EVP_DigestInit_ex2(context_, Sha256_Method(), nullptr);
  return digest;
}

Sha256_Digest Sha256_Of(std::string_view data) {
  Sha256 hash;
  hash.Update(data);
  return hash.Final();
}

namespace {

// Reads the open file `fd` from where it stands to its end, handing each block to `consume`.
// Returns 0, or the errno of the failed read.
template <typename Consume>
int Read_Descriptor_Blocks(File_Handle fd, Consume consume) {
  Advise_Sequential(fd);
  // The same reads as the CRC-32 of a file: one aligned buffer per thread, small reads first.
  thread_local Aligned_Buffer block(CRC_READ_SIZE);
  size_t read_size = CRC_SMALL_READ_SIZE;
  for (;;) {
    const int64_t got = Read_Some(fd, block.get(), read_size);
    if (got < 0) return errno;
    if (got == 0) return 0;
    consume(block.get(), static_cast<size_t>(got));
    if (static_cast<size_t>(got) == read_size) read_size = CRC_READ_SIZE;
  }
}

// As Read_Descriptor_Blocks, for the file at `path`; also the errno of a failed open.
template <typename Consume>
int Read_File_Blocks(const std::string& path, Consume consume) {
  File_Descriptor file = Open_For_Reading(To_System_Path(path));
  if (!file.Valid()) return errno;
  return Read_Descriptor_Blocks(file.Get(), consume);
}

// One pass over a file for both sums.
template <typename Read>
int Read_CRC32_SHA256(Read read, uint32_t& crc_out, Sha256_Digest& digest_out,
                      uint64_t& size_out) {
  Sha256 hash;
  uint32_t crc = 0;
  uint64_t size = 0;
  const int error = read([&](const unsigned char* data, size_t length) {
    hash.Update(data, length);
    crc = libdeflate_crc32(crc, data, length);
    size += length;
  });
  if (error != 0) return error;
  crc_out = crc;
  digest_out = hash.Final();
  size_out = size;
  return 0;
}

}  // namespace

int File_SHA256(const std::string& path, Sha256_Digest& digest_out, uint64_t& size_out) {
  File_Descriptor file = Open_For_Reading(To_System_Path(path));
  if (!file.Valid()) return errno;
  return Descriptor_SHA256(file.Get(), digest_out, size_out);
}

int Descriptor_SHA256(File_Handle fd, Sha256_Digest& digest_out, uint64_t& size_out) {
  Sha256 hash;
  uint64_t size = 0;
  const int error = Read_Descriptor_Blocks(fd, [&](const unsigned char* data, size_t length) {
    hash.Update(data, length);
    size += length;
  });
  if (error != 0) return error;
  digest_out = hash.Final();
  size_out = size;
  return 0;
}

int File_CRC32_SHA256(const std::string& path, uint32_t& crc_out, Sha256_Digest& digest_out,
                      uint64_t& size_out) {
  return Read_CRC32_SHA256(
      [&](auto consume) { return Read_File_Blocks(path, consume); }, crc_out, digest_out,
      size_out);
}

int Descriptor_CRC32_SHA256(File_Handle fd, uint32_t& crc_out, Sha256_Digest& digest_out,
                            uint64_t& size_out) {
  return Read_CRC32_SHA256(
      [&](auto consume) { return Read_Descriptor_Blocks(fd, consume); }, crc_out, digest_out,
      size_out);
}
