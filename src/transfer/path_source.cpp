#include "transfer/path_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/aligned_buffer.h"
#include "platform/file_descriptor.h"
#include "platform/local_file_error.h"
#include "platform/text.h"

namespace {
// Reads come in blocks of 1024 bytes; a larger stdio buffer spares a system call for each.
constexpr size_t READ_BUFFER_BYTES = 64 * 1024;

struct File_Closer {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File_Owner = std::unique_ptr<std::FILE, File_Closer>;

class Path_File : public Source_File {
 public:
  Path_File(std::string name, File_Owner file, int64_t length)
      : name_(std::move(name)),
        read_buffer_(READ_BUFFER_BYTES),
        file_(std::move(file)),
        length_(length) {
    // glibc would size a buffer of its own by the file system's block instead; a page-aligned
    // one is what the kernel copies into fastest.
    std::setvbuf(file_.get(), reinterpret_cast<char*>(read_buffer_.get()), _IOFBF,
                 READ_BUFFER_BYTES);
  }

  size_t Read(char* buffer, size_t max) override {
    errno = 0;
    size_t count = std::fread(buffer, 1, max, file_.get());
    if (count < max && std::ferror(file_.get())) {
      throw Local_File_Error("cannot read", name_, errno != 0 ? errno : EIO);
    }
    return count;
  }

  int64_t Length() override { return length_; }

 private:
  std::string name_;
  Aligned_Buffer read_buffer_;  // declared before file_, so it outlives it
  File_Owner file_;
  int64_t length_;
};
}  // namespace

Path_Source::Path_Source(const std::string& location) : location_(location) {}

Path_Source::~Path_Source() { Close(); }

bool Path_Source::Resolve_Inside(const std::string& name, std::string& resolved,
                                 std::string* why) const {
  // Resolved at each file, and the file's name below it: a location reached through a link
  // that is switched between runs, or during one (a site mirror's "current"), is the directory
  // the link leads to now, never a mix of the two paths.
  std::string root;
  if (char* where = realpath(To_System_Path(location_).c_str(), nullptr)) {
    root = where;
    std::free(where);
    if (root.back() != '/') root += '/';
  }
  if (root.empty()) {
    if (why != nullptr) *why = "the location's directory does not exist";
    return false;
  }
  const std::string path = name.starts_with(location_)
                               ? root + To_System_Path(name.substr(location_.size()))
                               : To_System_Path(name);
  char* full = realpath(path.c_str(), nullptr);
  if (full == nullptr) {
    if (why != nullptr) *why = std::strerror(errno);
    return false;
  }
  resolved = full;
  std::free(full);
  if (resolved.size() > root.size() && resolved.compare(0, root.size(), root) == 0) return true;
  if (why != nullptr) *why = "it leads outside the location";
  return false;
}

int Path_Source::Refuse(const std::string& why) {
  last_failure_ = File_Failure(why);
  return -1;
}

int Path_Source::Open_From(const std::string& name, const Continuation& from) {
  Close();
  Name = name;
  last_failure_ = Transfer_Failure();
  form_ = OPEN_WHOLE;
  std::string resolved;
  std::string why;
  if (!Resolve_Inside(Name, resolved, &why)) return Refuse(why);
  // O_NONBLOCK: a FIFO must not hold the open; it is no regular file and counts as missing,
  // as a device does, which could deliver bytes for ever.
  File_Descriptor fd(
      open(resolved.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.Get() < 0) return Refuse(std::strerror(errno));
  struct stat status {};
  if (fstat(fd.Get(), &status) != 0) return Refuse(std::strerror(errno));
  if (!S_ISREG(status.st_mode)) return Refuse("not a regular file");
  version_ = File_Version();
  version_.size = static_cast<int64_t>(status.st_size);
  version_.modified = static_cast<int64_t>(status.st_mtime);
  // Before the stream exists, so that its buffer starts at the offset.
  if (from.offset > 0 && from.offset <= version_.size && from.version.size == version_.size &&
      from.version.modified == version_.modified &&
      lseek(fd.Get(), static_cast<off_t>(from.offset), SEEK_SET) == from.offset) {
    form_ = from.offset == version_.size ? OPEN_COMPLETE : OPEN_CONTINUED;
  }
  File_Owner file(fdopen(fd.Get(), "rb"));
  if (!file) return Refuse(std::strerror(errno));
  fd.Release();
  file_ = std::make_unique<Path_File>(Name, std::move(file), static_cast<int64_t>(status.st_size));
  return 0;
}

int Path_Source::Get_File_Time(SYSTEMTIME& time) {
  std::string resolved;
  struct stat status {};
  if (!Resolve_Inside(Name, resolved) || stat(resolved.c_str(), &status) != 0) return -1;
  time = Unix_To_Local_System_Time(status.st_mtime);
  return 0;
}
