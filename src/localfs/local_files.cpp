#include "localfs/local_files.h"

#include <cerrno>
#include <ctime>
#include <memory>
#include <utility>

#include "localfs/crc32.h"
#include "platform/descriptors.h"
#include "platform/files.h"
#include "platform/local_file_error.h"
#include "platform/text.h"

namespace {


constexpr size_t COPY_BLOCK_SIZE = 1024 * 1024;
constexpr unsigned PERMISSION_BITS = 0777;

// The new file beside the target, removed unless it was renamed into place.
class Part_File {
 public:
  Part_File(const Directory& dir, std::string name) : dir_(dir), name_(std::move(name)) {}
  ~Part_File() {
    if (!committed_) dir_.Remove(name_);
  }
  Part_File(const Part_File&) = delete;
  Part_File& operator=(const Part_File&) = delete;

  void Commit() { committed_ = true; }

 private:
  const Directory& dir_;
  std::string name_;
  bool committed_ = false;
};

// True for the answers of a file system that cannot keep a file's mode or times at all (FAT,
// some network shares): the file stays as that file system gives it.
bool Not_Kept_Here(int error) { return error == EPERM || error == ENOSYS || error == EOPNOTSUPP; }

// Sets the mode of the open file `file`. Returns 0, or the error number of a refusal that
// matters.
int Set_Mode(File_Handle file, unsigned permissions) {
  const int error = Set_Permissions(file, permissions);
  return error == 0 || Not_Kept_Here(error) ? 0 : error;
}

// Sets both times of the open file `file`. Returns 0, or the error number of a refusal that
// matters.
int Set_Times(File_Handle file, const File_Time& accessed, const File_Time& modified) {
  const int error = Set_File_Times(file, accessed, modified);
  return error == 0 || Not_Kept_Here(error) ? 0 : error;
}

// Returns 0 when all of `in` went to `out`, else the error number of the failed read or write.
int Copy_Contents(File_Handle in, File_Handle out) {
  std::unique_ptr<unsigned char[]> block(new unsigned char[COPY_BLOCK_SIZE]);
  for (;;) {
    const int64_t got = Read_Some(in, block.get(), COPY_BLOCK_SIZE);
    if (got < 0) return errno;
    if (got == 0) return 0;
    if (const int error = Write_All(out, block.get(), static_cast<size_t>(got)); error != 0) {
      return error;
    }
  }
}

// Copies the open copy `in` to a new file beside the target, gives it the copy's times, the
// permission bits `permissions` and the attributes `attributes`, and renames it over the
// target. Throws Local_File_Error naming the target when any step fails; the partial file is
// removed then and the target is untouched.
void Copy_Over(File_Handle in, const File_Info& copy_info, const Install_Target& target,
               unsigned permissions, uint32_t attributes) {
  const Directory& dir = *target.dir;
  // One left behind by a run that was killed midway; never followed if it is a link.
  dir.Remove(target.part_name);
  File_Descriptor out = dir.Create_File(target.part_name, 0600);
  if (!out.Valid()) throw Local_File_Error("cannot install", target.path, errno);
  Part_File part_file(dir, target.part_name);

  int error = attributes != copy_info.attributes ? Set_Attributes(out.Get(), attributes) : 0;
  if (error == 0) error = Copy_File_Into(in, copy_info, std::move(out), permissions);
  if (error == 0) error = dir.Rename(target.part_name, dir, target.name, REPLACE_EXISTING);
  if (error != 0) throw Local_File_Error("cannot install", target.path, error);
  part_file.Commit();
}

}  // namespace

int Copy_File_Into(File_Handle in, const File_Info& in_info, File_Descriptor out,
                   unsigned permissions) {
  int error = Copy_Contents(in, out.Get());
  if (error == 0) error = Set_Mode(out.Get(), permissions);
  // After the last write, which would move the last-write time again.
  if (error == 0) error = Set_Times(out.Get(), in_info.accessed, in_info.modified);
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
    File_Info info;
    if (!Info_Of_Path(To_System_Path(path), info, FOLLOW_LINKS)) return LOCAL_MISSING;
  }
  return crc == expected_crc ? LOCAL_SAME : LOCAL_DIFFERS;
}

void Set_File_Time(File_Handle file, const std::string& path, const SYSTEMTIME& time) {
  if (time.year < 1900) return;
  time_t when = 0;
  if (!Local_System_Time_To_Unix(time, when)) {
    throw Local_File_Error("cannot set the time of", path, EOVERFLOW);
  }
  const File_Time stamp{static_cast<int64_t>(when), 0};
  if (int error = Set_Times(file, stamp, stamp); error != 0) {
    throw Local_File_Error("cannot set the time of", path, error);
  }
}

bool Install_File(const Directory& copy_dir, const std::string& copy_name, File_Handle copy,
                  const File_Info& copy_info, const Install_Target& target) {
  const Directory& dir = *target.dir;
  // What stands at the target's name itself: a link there is replaced, never followed, and
  // gives nothing of its target's mode (a link to a setuid program must not make the new file
  // one).
  File_Info old_info;
  const bool had_target = dir.Info(target.name, old_info);
  if (!had_target && errno != ENOENT) throw Local_File_Error("cannot install", target.path, errno);
  if (had_target && old_info.Is_Directory()) {
    throw Local_File_Error("cannot install", target.path, EISDIR);
  }
  const bool keeps_mode = had_target && old_info.Is_Regular();
  const unsigned mode = (keeps_mode ? old_info.permissions : copy_info.permissions) & PERMISSION_BITS;
  const uint32_t attributes = keeps_mode ? old_info.attributes : copy_info.attributes;

  if (copy_info.permissions != mode) {
    if (int error = Set_Mode(copy, mode); error != 0) {
      throw Local_File_Error("cannot install", target.path, error);
    }
  }
  if (copy_info.attributes != attributes) {
    if (int error = Set_Attributes(copy, attributes); error != 0) {
      throw Local_File_Error("cannot install", target.path, error);
    }
  }
  // One step on one file system: the target is either the old file or the new one, whenever
  // the program is stopped. No fsync: it would cost more than the download itself (a kill
  // loses nothing the kernel holds; ext4 also starts writing a file renamed over another).
  if (const int error = copy_dir.Rename(copy_name, dir, target.name, REPLACE_EXISTING);
      error != 0) {
    if (error != EXDEV) throw Local_File_Error("cannot install", target.path, error);
    Copy_Over(copy, copy_info, target, mode, attributes);
    return copy_dir.Remove(copy_name) == 0;
  }
  return true;
}
