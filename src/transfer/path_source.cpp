#include "transfer/path_source.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <memory>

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
        read_buffer_(new char[READ_BUFFER_BYTES]),
        file_(std::move(file)),
        length_(length) {
    // glibc would size a buffer of its own by the file system's block instead.
    std::setvbuf(file_.get(), read_buffer_.get(), _IOFBF, READ_BUFFER_BYTES);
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
  std::unique_ptr<char[]> read_buffer_;  // declared before file_, so it outlives it
  File_Owner file_;
  int64_t length_;
};
}  // namespace

Path_Source::~Path_Source() { Close(); }

int Path_Source::Open(const std::string& name) {
  Close();
  Name = name;
  File_Owner file(std::fopen(To_System_Path(Name).c_str(), "rb"));
  if (!file) return -1;
  struct stat status {};
  if (fstat(fileno(file.get()), &status) != 0 || S_ISDIR(status.st_mode)) return -1;
  file_ = std::make_unique<Path_File>(Name, std::move(file), static_cast<int64_t>(status.st_size));
  return 0;
}

int Path_Source::Get_File_Time(SYSTEMTIME& time) {
  struct stat status {};
  if (stat(To_System_Path(Name).c_str(), &status) != 0) return -1;
  time = Unix_To_Local_System_Time(status.st_mtime);
  return 0;
}
