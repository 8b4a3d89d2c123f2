// How fast an installed copy is cut into chunks and hashed, next to SHA-256 alone on the same
// bytes, the peer that any client checking its file must pay anyway.
//
// Fills 256 MiB of memory with text-like records and writes them to a file in a fresh
// temporary directory, warmed into the page cache. Then alternates rounds of: the bare gear
// loop (Chunk_Cutter over the buffer, no hashing), SHA-256 alone over the buffer (OpenSSL's
// EVP interface, 1 MiB updates), cutting and hashing every chunk in memory, Cut_File over the
// file (reads, cuts and hashes, as a client cuts its installed copy), and File_SHA256 over the
// file. Prints each median in GB/s and the ratios; the goal is Cut_File at 1 GB/s or more.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "chunk/cutter.h"
#include "localfs/sha256.h"
#include "platform/file_io.h"

namespace {

constexpr size_t MIB = 1024 * 1024;
constexpr size_t DATA_SIZE = 256 * MIB;
constexpr int ROUNDS = 7;

class Bench_Dir {
 public:
  Bench_Dir() {
    const char* env = getenv("TMPDIR");
    std::string pattern =
        std::string(env != nullptr && *env != '\0' ? env : "/tmp") + "/norvane-chunk-bench-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~Bench_Dir() {
    std::error_code error;
    if (!path_.empty()) std::filesystem::remove_all(path_, error);
  }
  Bench_Dir(const Bench_Dir&) = delete;
  Bench_Dir& operator=(const Bench_Dir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Records of a signature database's shape: names from a small vocabulary and hex bodies.
std::string Make_Data() {
  static const char* const words[] = {"Win", "Trojan", "Agent", "Worm", "Adware", "Unix",
                                      "Exploit", "Dropper", "Js", "Pdf", "Packed", "Email"};
  std::string data;
  data.reserve(DATA_SIZE + 256);
  uint64_t state = 0x9E3779B97F4A7C15ULL;
  const auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  char line[256];
  for (unsigned i = 0; data.size() < DATA_SIZE; ++i) {
    const uint64_t a = next();
    int length = std::snprintf(line, sizeof line, "%s.%s.%s-%u:%u:", words[a % 12],
                               words[(a >> 8) % 12], words[(a >> 16) % 12], 9000000 + i,
                               static_cast<unsigned>((a >> 24) % 10));
    for (uint64_t n = 4 + (a >> 32) % 12; n > 0; --n) {
      length += std::snprintf(line + length, sizeof line - static_cast<size_t>(length), "%04llx",
                              static_cast<unsigned long long>(next() % 4096));
    }
    line[length++] = '\n';
    data.append(line, static_cast<size_t>(length));
  }
  data.resize(DATA_SIZE);
  return data;
}

double Seconds_Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double Gb_Per_Second(double seconds) { return static_cast<double>(DATA_SIZE) / seconds / 1e9; }

// Keeps the work from being optimised away.
volatile size_t sink = 0;

double Time_Gear(const std::string& data, const Chunk_Params& params) {
  const Chunk_Cutter cutter(params);
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  const auto start = std::chrono::steady_clock::now();
  size_t chunks = 0;
  for (size_t at = 0; at < data.size(); ++chunks) at += cutter.Cut(bytes + at, data.size() - at);
  const double seconds = Seconds_Since(start);
  sink = chunks;
  return seconds;
}

double Time_Sha256(const std::string& data) {
  const auto start = std::chrono::steady_clock::now();
  Sha256 hash;
  for (size_t at = 0; at < data.size(); at += MIB) hash.Update(data.data() + at, MIB);
  sink = hash.Final().bytes[0];
  return Seconds_Since(start);
}

double Time_Cut_And_Hash(const std::string& data, const Chunk_Params& params) {
  const Chunk_Cutter cutter(params);
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  const auto start = std::chrono::steady_clock::now();
  Sha256 hash;
  size_t first_bytes = 0;
  for (size_t at = 0; at < data.size();) {
    const size_t length = cutter.Cut(bytes + at, data.size() - at);
    hash.Update(bytes + at, length);
    first_bytes += hash.Final().bytes[0];
    at += length;
  }
  sink = first_bytes;
  return Seconds_Since(start);
}

double Time_Cut_File(const std::string& path, const Chunk_Params& params) {
  File_Descriptor file;
  if (Open_Regular_File(path, file) != 0) return -1;
  const auto start = std::chrono::steady_clock::now();
  uint64_t total = 0;
  if (Cut_File(file.Get(), params, [&](const Cut_Chunk& chunk) { total += chunk.size; }) != 0) {
    return -1;
  }
  const double seconds = Seconds_Since(start);
  return total == DATA_SIZE ? seconds : -1;
}

double Time_File_Sha256(const std::string& path) {
  const auto start = std::chrono::steady_clock::now();
  Sha256_Digest digest;
  uint64_t size = 0;
  if (File_SHA256(path, digest, size) != 0 || size != DATA_SIZE) return -1;
  return Seconds_Since(start);
}

}  // namespace

int main() {
  Bench_Dir dir;
  const std::string data = Make_Data();
  const std::string path = dir.Path() + "/installed.vdb";
  {
    File_Descriptor file;
    if (dir.Path().empty() || Create_New_File(path, file) != 0 ||
        Write_All(file.Get(), data.data(), data.size()) != 0 || file.Close() != 0) {
      std::fprintf(stderr, "chunk_bench: cannot write the test file: %s\n", std::strerror(errno));
      return 1;
    }
  }
  const Chunk_Params params = Chunk_Params_For(DEFAULT_CHUNK_AVERAGE);
  std::printf("%zu MiB of records, %s\n", DATA_SIZE / MIB, Chunk_Params_Text(params).c_str());
  if (Time_File_Sha256(path) < 0) return 1;  // warms the page cache

  std::vector<double> gear, sha, both, cut_file, file_sha;
  for (int round = 0; round < ROUNDS; ++round) {
    gear.push_back(Time_Gear(data, params));
    sha.push_back(Time_Sha256(data));
    both.push_back(Time_Cut_And_Hash(data, params));
    cut_file.push_back(Time_Cut_File(path, params));
    file_sha.push_back(Time_File_Sha256(path));
    if (cut_file.back() < 0 || file_sha.back() < 0) {
      std::fprintf(stderr, "chunk_bench: reading the test file failed\n");
      return 1;
    }
  }
  const double g = Median(gear), s = Median(sha), b = Median(both), c = Median(cut_file),
               f = Median(file_sha);
  std::printf("gear loop alone, in memory:       %5.2f GB/s\n", Gb_Per_Second(g));
  std::printf("SHA-256 alone, in memory:         %5.2f GB/s\n", Gb_Per_Second(s));
  std::printf("cut and hash, in memory:          %5.2f GB/s (%.2f of SHA-256 alone; "
              "1/(1/gear + 1/sha) = %.2f GB/s)\n",
              Gb_Per_Second(b), s / b, 1 / (1 / Gb_Per_Second(g) + 1 / Gb_Per_Second(s)));
  std::printf("File_SHA256 of the file:          %5.2f GB/s\n", Gb_Per_Second(f));
  std::printf("Cut_File of the file:             %5.2f GB/s (%.2f of File_SHA256; goal >= 1 GB/s)\n",
              Gb_Per_Second(c), f / c);
  return 0;
}
