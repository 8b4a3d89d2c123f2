#include "transfer/path_source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/aligned_buffer.h"
#include "platform/file_descriptor.h"
#include "platform/file_info.h"
#include "platform/files.h"
#include "platform/local_file_error.h"
#include "platform/paths.h"
#include "platform/system_error.h"
#include "platform/text.h"

namespace {
// Reads come in blocks of 1024 bytes; a larger buffer spares a system call for each, and a
// page-aligned one is what the kernel copies into fastest.
constexpr size_t READ_BUFFER_BYTES = 64 * 1024;

class Path_File : public Source_File {
 public:
  Path_File(std::string name, File_Descriptor file, int64_t length)
      : name_(std::move(name)),
        read_buffer_(READ_BUFFER_BYTES),
        file_(std::move(file)),
        length_(length) {}

  size_t Read(char* buffer, size_t max) override {
    size_t count = 0;
    while (count < max) {
      if (next_ == held_) {
        if (ended_) break;
        const int64_t got = Read_Some(file_.Get(), read_buffer_.get(), READ_BUFFER_BYTES);
        if (got < 0) throw Local_File_Error("cannot read", name_, errno != 0 ? errno : EIO);
        next_ = 0;
        held_ = static_cast<size_t>(got);
        ended_ = got == 0;
        continue;
      }
      const size_t take = std::min(max - count, held_ - next_);
      std::memcpy(buffer + count, read_buffer_.get() + next_, take);
      next_ += take;
      count += take;
    }
    return count;
  }

  int64_t Length() override { return length_; }

 private:
  std::string name_;
  Aligned_Buffer read_buffer_;
  size_t next_ = 0;  // the first byte of the buffer not handed out
  size_t held_ = 0;  // the bytes the buffer holds
  bool ended_ = false;
  File_Descriptor file_;
  int64_t length_;
};

// `path` ending in its separator.
std::string With_Separator(std::string path) {
  if (std::string_view(PATH_SEPARATORS).find(path.back()) == std::string_view::npos) {
    path += PATH_SEPARATORS[0];
  }
  return path;
}
}  // namespace

Path_Source::Path_Source(const std::string& location) : location_(location) {}

Path_Source::~Path_Source() { Close(); }

bool Path_Source::Resolve_Inside(const std::string& name, std::string& resolved,
                                 std::string* why) const {
  // Resolved at each file, and the file's name below it: a location reached through a link
  // that is switched between runs, or during one (a site mirror's "current"), is the directory
  // the link leads to now, never a mix of the two paths.
  std::string root;
  if (Real_Path(To_System_Path(location_), root) && !root.empty()) root = With_Separator(root);
  if (root.empty()) {
    if (why != nullptr) *why = "the location's directory does not exist";
    return false;
  }
  const std::string path = name.starts_with(location_)
                               ? root + To_System_Path(name.substr(location_.size()))
                               : To_System_Path(name);
  if (!Real_Path(path, resolved)) {
    if (why != nullptr) *why = System_Error_Text(errno);
    return false;
  }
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
  // A FIFO must not hold the open; it is no regular file and counts as missing, as a device
  // does, which could deliver bytes for ever.
  File_Descriptor fd = Open_For_Reading(resolved, OPEN_NO_WAIT | OPEN_NO_FOLLOW);
  if (!fd.Valid()) return Refuse(System_Error_Text(errno));
  File_Info status;
  if (!Info_Of(fd.Get(), status)) return Refuse(System_Error_Text(errno));
  if (!status.Is_Regular()) return Refuse("not a regular file");
  version_ = File_Version();
  version_.size = status.size;
  version_.modified = status.modified.seconds;
  if (from.offset > 0 && from.offset <= version_.size && from.version.size == version_.size &&
      from.version.modified == version_.modified && Seek_To(fd.Get(), from.offset)) {
    form_ = from.offset == version_.size ? OPEN_COMPLETE : OPEN_CONTINUED;
  }
  file_ = std::make_unique<Path_File>(Name, std::move(fd), status.size);
  return 0;
}

int Path_Source::Get_File_Time(SYSTEMTIME& time) {
  std::string resolved;
  File_Info status;
  if (!Resolve_Inside(Name, resolved) || !Info_Of_Path(resolved, status, FOLLOW_LINKS)) return -1;
  time = Unix_To_Local_System_Time(static_cast<time_t>(status.modified.seconds));
  return 0;
}
