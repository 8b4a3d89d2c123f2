// How close File_CRC32 comes to the speed at which a cached file can be read at all.
//
// Writes a 1 GiB file into a fresh temporary directory, warms it into the page cache, finds the
// fastest plain read(2) buffer size, then alternates rounds of plain reading and File_CRC32 and
// prints the medians and the ratio of the throughputs. The file is removed at the end.
#include <fcntl.h>
#include <libdeflate.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "localfs/crc32.h"

namespace {

constexpr size_t KIB = 1024;
constexpr size_t MIB = 1024 * KIB;
constexpr size_t FILE_SIZE = 1024 * MIB;
constexpr int ROUNDS = 7;
constexpr int SWEEP_PASSES = 3;
constexpr size_t READ_SIZES[] = {64 * KIB, 128 * KIB, 256 * KIB, 512 * KIB,
                                 1 * MIB,  2 * MIB,   4 * MIB};

// Keeps the CRC work from being optimised away.
volatile uint32_t crc_sink = 0;

// The temporary directory and its one file, removed on every way out.
class Bench_File {
 public:
  Bench_File() {
    const char* env = getenv("TMPDIR");
    std::string pattern =
        std::string(env != nullptr && *env != '\0' ? env : "/tmp") + "/norvane-crc-bench-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) {
      dir_ = pattern;
      path_ = dir_ + "/data.bin";
    }
  }
  ~Bench_File() {
    if (dir_.empty()) return;
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  Bench_File(const Bench_File&) = delete;
  Bench_File& operator=(const Bench_File&) = delete;

  bool Ok() const { return !dir_.empty(); }
  const std::string& Path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

// Pseudo-random bytes, so that nothing on the way can shortcut zeros.
bool Write_File(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<uint64_t> block(4 * MIB / sizeof(uint64_t));
  uint64_t state = 0x9E3779B97F4A7C15ULL;
  bool ok = true;
  for (size_t written = 0; ok && written < FILE_SIZE; written += 4 * MIB) {
    for (uint64_t& word : block) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      word = state;
    }
    const char* data = reinterpret_cast<const char*>(block.data());
    size_t left = 4 * MIB;
    while (ok && left > 0) {
      ssize_t put = write(fd, data, left);
      if (put < 0 && errno == EINTR) continue;
      ok = put > 0;
      if (ok) {
        data += put;
        left -= static_cast<size_t>(put);
      }
    }
  }
  return close(fd) == 0 && ok;
}

double Seconds_Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Reads the whole file with `size`-byte reads, the CRC-32 of each block too when asked.
// Returns the seconds taken, or -1 when the file could not be read in full.
enum class With_Crc { NO, YES };
double Time_Read(const std::string& path, size_t size, With_Crc with_crc) {
  std::unique_ptr<unsigned char[]> block(new unsigned char[size]);
  auto start = std::chrono::steady_clock::now();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  size_t total = 0;
  uint32_t crc = 0;
  for (;;) {
    ssize_t got = read(fd, block.get(), size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (with_crc == With_Crc::YES)
      crc = libdeflate_crc32(crc, block.get(), static_cast<size_t>(got));
    total += static_cast<size_t>(got);
  }
  close(fd);
  double seconds = Seconds_Since(start);
  crc_sink = crc;
  return total == FILE_SIZE ? seconds : -1;
}

double Time_File_CRC32(const std::string& path) {
  auto start = std::chrono::steady_clock::now();
  uint32_t crc = 0;
  uint32_t status = File_CRC32(path, crc);
  double seconds = Seconds_Since(start);
  return status == 0 ? seconds : -1;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double Mib_Per_Second(double seconds) {
  return static_cast<double>(FILE_SIZE) / static_cast<double>(MIB) / seconds;
}

}  // namespace

int main() {
  Bench_File file;
  if (!file.Ok() || !Write_File(file.Path())) {
    std::fprintf(stderr, "crc_bench: cannot write the 1 GiB test file: %s\n", std::strerror(errno));
    return 1;
  }
  // Two passes bring the whole file into the page cache.
  for (int i = 0; i < 2; ++i) {
    if (Time_Read(file.Path(), 1 * MIB, With_Crc::NO) < 0) {
      std::fprintf(stderr, "crc_bench: cannot read the test file back\n");
      return 1;
    }
  }

  // Passes over all sizes in turn, best of each, so that a drift of the machine's speed during
  // the sweep does not favour one size.
  constexpr size_t SIZE_COUNT = sizeof READ_SIZES / sizeof READ_SIZES[0];
  double read_best[SIZE_COUNT] = {};
  double crc_best[SIZE_COUNT] = {};
  for (int pass = 0; pass < SWEEP_PASSES; ++pass) {
    for (size_t i = 0; i < SIZE_COUNT; ++i) {
      double read_only = Time_Read(file.Path(), READ_SIZES[i], With_Crc::NO);
      double with_crc = Time_Read(file.Path(), READ_SIZES[i], With_Crc::YES);
      if (read_only < 0 || with_crc < 0) {
        std::fprintf(stderr, "crc_bench: reading the test file failed\n");
        return 1;
      }
      if (pass == 0 || read_only < read_best[i]) read_best[i] = read_only;
      if (pass == 0 || with_crc < crc_best[i]) crc_best[i] = with_crc;
    }
  }
  std::printf("buffer KiB  read MiB/s  read+crc MiB/s\n");
  size_t best_size = READ_SIZES[0];
  double best_seconds = read_best[0];
  for (size_t i = 0; i < SIZE_COUNT; ++i) {
    std::printf("%10zu  %10.0f  %14.0f%s\n", READ_SIZES[i] / KIB, Mib_Per_Second(read_best[i]),
                Mib_Per_Second(crc_best[i]),
                READ_SIZES[i] == CRC_READ_SIZE ? "  (File_CRC32's size)" : "");
    if (read_best[i] < best_seconds) {
      best_seconds = read_best[i];
      best_size = READ_SIZES[i];
    }
  }

  std::vector<double> read_times;
  std::vector<double> crc_times;
  for (int round = 0; round < ROUNDS; ++round) {
    double read_only = Time_Read(file.Path(), best_size, With_Crc::NO);
    double crc = Time_File_CRC32(file.Path());
    if (read_only < 0 || crc < 0) {
      std::fprintf(stderr, "crc_bench: reading the test file failed\n");
      return 1;
    }
    read_times.push_back(read_only);
    crc_times.push_back(crc);
  }
  double read_median = Median(read_times);
  double crc_median = Median(crc_times);
  std::printf("read only, %zu KiB buffer: median %.3f s, %.0f MiB/s\n", best_size / KIB,
              read_median, Mib_Per_Second(read_median));
  std::printf("File_CRC32, %zu KiB reads: median %.3f s, %.0f MiB/s\n", CRC_READ_SIZE / KIB,
              crc_median, Mib_Per_Second(crc_median));
  // Each round's pair ran back to back, under the same load; their ratios say more than the
  // ratio of the medians on a machine whose load shifts from second to second.
  std::vector<double> ratios;
  std::printf("ratio per round:");
  for (size_t i = 0; i < read_times.size(); ++i) {
    ratios.push_back(read_times[i] / crc_times[i]);
    std::printf(" %.2f", ratios.back());
  }
  std::printf("\n");
  std::printf("crc/read throughput ratio: %.2f (median of the rounds; goal >= 0.5)\n",
              Median(ratios));
  return 0;
}
