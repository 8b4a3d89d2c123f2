#include "localfs/local_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <memory>
#include <utility>

#include "localfs/crc32.h"
#include "platform/descriptors.h"
#include "platform/file_descriptor.h"
#include "platform/local_file_error.h"
#include "platform/text.h"

namespace {


constexpr size_t COPY_BLOCK_SIZE = 1024 * 1024;
constexpr mode_t PERMISSION_BITS = 0777;

// The new file beside the target, removed unless it was renamed into place.
class Part_File {
 public:
  Part_File(int dir, std::string name) : dir_(dir), name_(std::move(name)) {}
  ~Part_File() {
    if (!committed_) unlinkat(dir_, name_.c_str(), 0);
  }
  Part_File(const Part_File&) = delete;
  Part_File& operator=(const Part_File&) = delete;

  void Commit() { committed_ = true; }

 private:
  int dir_;
  std::string name_;
  bool committed_ = false;
};

// True for the answers of a file system that cannot keep a file's mode or times at all (FAT,
// some network shares): the file stays as that file system gives it.
bool Not_Kept_Here(int error) { return error == EPERM || error == ENOSYS || error == EOPNOTSUPP; }

// Sets the mode of the open file `fd`. Returns 0, or the errno of a refusal that matters.
int Set_Mode(int fd, mode_t mode) {
  if (fchmod(fd, mode) == 0 || Not_Kept_Here(errno)) return 0;
  return errno;
}

// Sets both times of the open file `fd`. Returns 0, or the errno of a refusal that matters.
int Set_Times(int fd, const timespec (&times)[2]) {
  if (futimens(fd, times) == 0 || Not_Kept_Here(errno)) return 0;
  return errno;
}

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

// Copies the open copy `in` to a new file beside the target, gives it the copy's times and
// `mode`, and renames it over the target. Throws Local_File_Error naming the target when any
// step fails; the partial file is removed then and the target is untouched.
void Copy_Over(int in, const struct stat& copy_info, const Install_Target& target, mode_t mode) {
  const char* part = target.part_name.c_str();
  // One left behind by a run that was killed midway; never followed if it is a link.
  unlinkat(target.dir, part, 0);
  File_Descriptor out(
      openat(target.dir, part, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.Get() < 0) throw Local_File_Error("cannot install", target.path, errno);
  Part_File part_file(target.dir, target.part_name);

  int error = Copy_File_Into(in, copy_info, std::move(out), mode);
  if (error == 0 && renameat(target.dir, part, target.dir, target.name.c_str()) != 0) {
    error = errno;
  }
  if (error != 0) throw Local_File_Error("cannot install", target.path, error);
  part_file.Commit();
}

}  // namespace

int Copy_File_Into(int in, const struct stat& in_info, File_Descriptor out, mode_t mode) {
  int error = Copy_Contents(in, out.Get());
  if (error == 0) error = Set_Mode(out.Get(), mode);
  // After the last write, which would move the last-write time again.
  const timespec times[2] = {in_info.st_atim, in_info.st_mtim};
  if (error == 0) error = Set_Times(out.Get(), times);
  const int closed = out.Close();
  return error != 0 ? error : closed;
}

int Compare_Local_File(const std::string& path, uint32_t expected_crc) {
  uint32_t crc = 0;
  uint32_t status = File_CRC32(path, crc);
  // A file that cannot be opened for want of a descriptor is no file that differs.
  for (int tries = 0; Wait_For_Descriptor(static_cast<int>(status), tries);) {
    crc = 0;
    status = File_CRC32(path, crc);
  }
  // Only when the open failed is it worth asking whether anything is there at all; a file
  // that exists but cannot be read has the CRC-32 0.
  if (status != 0 && status != EISDIR) {
    std::error_code ec;
    std::filesystem::file_status info = std::filesystem::status(To_System_Path(path), ec);
    if (ec || !std::filesystem::exists(info)) return LOCAL_MISSING;
  }
  return crc == expected_crc ? LOCAL_SAME : LOCAL_DIFFERS;
}

void Set_File_Time(int fd, const std::string& path, const SYSTEMTIME& time) {
  if (time.year < 1900) return;
  time_t when = 0;
  if (!Local_System_Time_To_Unix(time, when)) {
    throw Local_File_Error("cannot set the time of", path, EOVERFLOW);
  }
  const timespec times[2] = {{when, 0}, {when, 0}};
  if (int error = Set_Times(fd, times); error != 0) {
    throw Local_File_Error("cannot set the time of", path, error);
  }
}

bool Install_File(int copy_dir, const std::string& copy_name, int copy,
                  const struct stat& copy_info, const Install_Target& target) {
  // What stands at the target's name itself: a link there is replaced, never followed, and
  // gives nothing of its target's mode (a link to a setuid program must not make the new file
  // one).
  struct stat old_info {};
  const bool had_target =
      fstatat(target.dir, target.name.c_str(), &old_info, AT_SYMLINK_NOFOLLOW) == 0;
  if (!had_target && errno != ENOENT) throw Local_File_Error("cannot install", target.path, errno);
  if (had_target && S_ISDIR(old_info.st_mode)) {
    throw Local_File_Error("cannot install", target.path, EISDIR);
  }
  const bool keeps_mode = had_target && S_ISREG(old_info.st_mode);
  const mode_t mode = (keeps_mode ? old_info.st_mode : copy_info.st_mode) & PERMISSION_BITS;

  if ((copy_info.st_mode & 07777) != mode) {
    if (int error = Set_Mode(copy, mode); error != 0) {
      throw Local_File_Error("cannot install", target.path, error);
    }
  }
  // One step on one file system: the target is either the old file or the new one, whenever
  // the program is stopped. No fsync: it would cost more than the download itself (a kill
  // loses nothing the kernel holds; ext4 also starts writing a file renamed over another).
  if (renameat(copy_dir, copy_name.c_str(), target.dir, target.name.c_str()) != 0) {
    if (errno != EXDEV) throw Local_File_Error("cannot install", target.path, errno);
    Copy_Over(copy, copy_info, target, mode);
    return unlinkat(copy_dir, copy_name.c_str(), 0) == 0;
  }
  return true;
}
