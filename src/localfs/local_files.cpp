#include "localfs/local_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <memory>
#include <utility>

#include "localfs/crc32.h"
#include "platform/file_descriptor.h"
#include "platform/local_file_error.h"
#include "platform/text.h"

namespace {

constexpr size_t COPY_BLOCK_SIZE = 1024 * 1024;
constexpr mode_t PERMISSION_BITS = 07777;

// The new file beside the target, removed unless it was renamed into place.
class Part_File {
 public:
  explicit Part_File(std::string path) : path_(std::move(path)) {}
  ~Part_File() {
    if (!committed_) unlink(path_.c_str());
  }
  Part_File(const Part_File&) = delete;
  Part_File& operator=(const Part_File&) = delete;

  void Commit() { committed_ = true; }

 private:
  std::string path_;
  bool committed_ = false;
};

// Returns 0 when all of `in` went to `out`, else the errno of the failed read or write.
int Copy_Contents(int in, int out) {
  std::unique_ptr<unsigned char[]> block(new unsigned char[COPY_BLOCK_SIZE]);
  for (;;) {
    ssize_t got = read(in, block.get(), COPY_BLOCK_SIZE);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return 0;
    const unsigned char* data = block.get();
    size_t left = static_cast<size_t>(got);
    while (left > 0) {
      ssize_t put = write(out, data, left);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return errno;
      data += put;
      left -= static_cast<size_t>(put);
    }
  }
}

// Copies the open copy `in` to a new file beside `target`, gives it the copy's times and `mode`,
// and renames it over `target`. Throws Local_File_Error naming `target_path` when any step
// fails; the partial file is removed then and `target` is untouched.
void Copy_Over(int in, const struct stat& copy_info, const std::string& target,
               const std::string& target_path, mode_t mode) {
  const std::string part = target + INSTALL_PART_SUFFIX;
  // One left behind by a run that was killed midway.
  unlink(part.c_str());
  File_Descriptor out(open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.Get() < 0) throw Local_File_Error("cannot install", target_path, errno);
  Part_File part_file(part);

  int error = Copy_Contents(in, out.Get());
  if (error == 0 && fchmod(out.Get(), mode) != 0) error = errno;
  // After the last write, which would move the last-write time again.
  const timespec times[2] = {copy_info.st_atim, copy_info.st_mtim};
  if (error == 0 && futimens(out.Get(), times) != 0) error = errno;
  if (error == 0) error = out.Close();
  if (error == 0 && rename(part.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) throw Local_File_Error("cannot install", target_path, error);
  part_file.Commit();
}

}  // namespace

int Compare_Local_File(const std::string& path, uint32_t expected_crc) {
  uint32_t crc = 0;
  const uint32_t status = File_CRC32(path, crc);
  // Only when the open failed is it worth asking whether anything is there at all; a file
  // that exists but cannot be read has the CRC-32 0.
  if (status != 0 && status != EISDIR) {
    std::error_code ec;
    std::filesystem::file_status info = std::filesystem::status(To_System_Path(path), ec);
    if (ec || !std::filesystem::exists(info)) return LOCAL_MISSING;
  }
  return crc == expected_crc ? LOCAL_SAME : LOCAL_DIFFERS;
}

void Set_File_Time(const std::string& path, const SYSTEMTIME& time) {
  if (time.year < 1900) return;
  time_t when = 0;
  if (!Local_System_Time_To_Unix(time, when)) {
    throw Local_File_Error("cannot set the time of", path, EOVERFLOW);
  }
  const timespec times[2] = {{when, 0}, {when, 0}};
  if (utimensat(AT_FDCWD, To_System_Path(path).c_str(), times, 0) != 0) {
    throw Local_File_Error("cannot set the time of", path, errno);
  }
}

bool Install_File(const std::string& temp_path, const std::string& target_path) {
  const std::string temp = To_System_Path(temp_path);
  const std::string target = To_System_Path(target_path);

  File_Descriptor copy(open(temp.c_str(), O_RDONLY | O_CLOEXEC));
  if (copy.Get() < 0) {
    // A name listed twice: the first installation took the copy, and the target must stay.
    if (errno == ENOENT) return false;
    throw Local_File_Error("cannot install", target_path, errno);
  }
  struct stat copy_info {};
  if (fstat(copy.Get(), &copy_info) != 0) {
    throw Local_File_Error("cannot install", target_path, errno);
  }

  const std::filesystem::path parent = std::filesystem::path(target).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) throw Local_File_Error("cannot install", target_path, ec.value());
  }

  struct stat old_info {};
  const bool had_target = stat(target.c_str(), &old_info) == 0;
  if (!had_target && errno != ENOENT) throw Local_File_Error("cannot install", target_path, errno);
  if (had_target && S_ISDIR(old_info.st_mode)) {
    throw Local_File_Error("cannot install", target_path, EISDIR);
  }
  const mode_t mode = (had_target ? old_info.st_mode : copy_info.st_mode) & PERMISSION_BITS;

  if ((copy_info.st_mode & PERMISSION_BITS) != mode && fchmod(copy.Get(), mode) != 0) {
    throw Local_File_Error("cannot install", target_path, errno);
  }
  // One step on one file system: the target is either the old file or the new one, whenever
  // the program is stopped. No fsync: it would cost more than the download itself (a kill
  // loses nothing the kernel holds; ext4 also starts writing a file renamed over another).
  if (rename(temp.c_str(), target.c_str()) != 0) {
    if (errno != EXDEV) throw Local_File_Error("cannot install", target_path, errno);
    Copy_Over(copy.Get(), copy_info, target, target_path, mode);
    return unlink(temp.c_str()) == 0;
  }
  return true;
}
