#include "localfs/atomic_file.h"

#include <atomic>
#include <cerrno>

#include "platform/directory.h"
#include "platform/file_descriptor.h"
#include "platform/files.h"
#include "platform/local_file_error.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace {

// The temporary file, removed unless it was renamed into place.
class Temporary_File {
 public:
  explicit Temporary_File(std::string path) : path_(std::move(path)) {}
  ~Temporary_File() {
    if (!committed_) Remove_Path(path_);
  }
  Temporary_File(const Temporary_File&) = delete;
  Temporary_File& operator=(const Temporary_File&) = delete;

  void Commit() { committed_ = true; }

 private:
  std::string path_;
  bool committed_ = false;
};

std::string Directory_Of(const std::string& path) {
  const size_t root = Root_Length(path);
  const size_t slash = path.find_last_of(PATH_SEPARATORS);
  if (slash == std::string::npos || slash < root) return root > 0 ? path.substr(0, root) : ".";
  return path.substr(0, slash);
}

bool Is_Digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

bool Is_Atomic_Temp_Name(std::string_view name, std::string_view target) {
  // TARGET.PID-COUNT.norvane-tmp, as Write_File_Atomically below forms it.
  if (name.size() <= target.size() + 1 + ATOMIC_TEMP_SUFFIX.size() ||
      name.substr(0, target.size()) != target || name[target.size()] != '.' ||
      name.substr(name.size() - ATOMIC_TEMP_SUFFIX.size()) != ATOMIC_TEMP_SUFFIX) {
    return false;
  }
  const std::string_view middle = name.substr(
      target.size() + 1, name.size() - target.size() - 1 - ATOMIC_TEMP_SUFFIX.size());
  const size_t dash = middle.find('-');
  return dash != std::string_view::npos && Is_Digits(middle.substr(0, dash)) &&
         Is_Digits(middle.substr(dash + 1));
}

void Write_File_Atomically(const std::string& path, std::string_view content, unsigned mode) {
  const std::string target = To_System_Path(path);
  // Unique among the processes and threads writing beside the same target; the exclusive
  // creation refuses a name that is taken all the same, and anything already there under it,
  // links included.
  static std::atomic<unsigned> counter{0};
  const std::string temp = target + "." + std::to_string(Process_Number()) + "-" +
                           std::to_string(counter.fetch_add(1)) + std::string(ATOMIC_TEMP_SUFFIX);
  File_Descriptor file = Create_New_File(temp, mode);
  if (!file.Valid()) throw Local_File_Error("cannot write", path, errno);
  Temporary_File temporary(temp);

  int error = Write_All(file.Get(), content.data(), content.size());
  // Synced before the rename: otherwise a crash can leave the new name on empty blocks.
  if (error == 0) error = Sync_File(file.Get());
  if (error == 0) error = file.Close();
  if (error == 0) error = Rename_Path(temp, target);
  if (error != 0) throw Local_File_Error("cannot write", path, error);
  temporary.Commit();

  // The rename itself lasts only once the directory is on the disk. A directory that cannot
  // be opened for this still has the new file; only its durability is left to the system.
  const Directory directory = Directory::Open(Directory_Of(target));
  if (directory.Valid()) {
    if (const int synced = Sync_File(directory.Handle()); synced != 0) {
      throw Local_File_Error("cannot write", path, synced);
    }
  }
}
