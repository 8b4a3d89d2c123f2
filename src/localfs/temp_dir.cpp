/*
 * Keeps the files of one run in a single checked directory and records the device, identity and
 * change stamp of each file it creates or adopts. Creating or adopting a file makes its record;
 * setting its time or installing it first opens the name again and goes on only if the file found
 * there matches. A step that alters a file on purpose has to renew the record afterwards. Notes
 * stay outside these records: they are replaced by renaming, and judged by owner and link count
 * when read.
 */
#include "localfs/temp_dir.h"

#include <cerrno>

#include "localfs/base_dir.h"
#include "platform/descriptors.h"
#include "platform/directory_lock.h"
#include "platform/files.h"
#include "platform/local_file_error.h"
#include "platform/paths.h"

namespace {

constexpr const char* NOT_OURS = "not the file this run wrote";

// The run may trust what it or the system owns; anything else another user could change under
// it.
bool Trusted_Owner(const File_Info& info) { return info.owner != OWNER_OTHER; }

[[noreturn]] void Refuse(const std::string& path, const char* reason) {
  throw Local_File_Error("cannot use temporary directory", path, reason, EPERM);
}

// Opens the directory at `system` and checks it as the constructor's comment says.
Directory Open_Checked(const std::string& system, const std::string& shown) {
  const std::string parent_path = Parent_Path(system);
  // A bare name such as "tmp" with an empty parent path is looked up in the current directory.
  const std::string parent = parent_path.empty() ? "." : parent_path;
  const std::string last = Last_Component(system);
  const Directory parent_dir = Directory::Open(parent);
  if (!parent_dir.Valid()) throw Local_File_Error("cannot open directory", shown, errno);

  File_Info named;
  if (!parent_dir.Info(last, named, WITH_OWNER)) {
    throw Local_File_Error("cannot open directory", shown, errno);
  }
  // A link planted by another user could send the run's files anywhere, /etc included.
  if (named.Is_Link() && !Trusted_Owner(named)) Refuse(shown, "a link owned by another user");
  // Links are followed here because one with a trusted owner is allowed; the directory it leads to
  // is judged further down.
  Directory dir = parent_dir.Open_Directory(last, FOLLOW_LINKS);
  if (!dir.Valid()) {
    // ENOTDIR means something other than a directory holds the name, which for a failed creation
    // reads better as EEXIST.
    throw Local_File_Error("cannot create directory", shown, errno == ENOTDIR ? EEXIST : errno);
  }
  // The name checked above must still be what was opened through.
  File_Info again;
  if (!parent_dir.Info(last, again) || !Same_File(again, named)) {
    Refuse(shown, "replaced while it was opened");
  }

  // Asked of the open handle: where the name is a link, `named` describes only the link, not the
  // directory behind it.
  File_Info info;
  if (!Info_Of(dir.Handle(), info, WITH_OWNER)) {
    throw Local_File_Error("cannot open directory", shown, errno);
  }
  if (!Trusted_Owner(info)) Refuse(shown, "owned by another user");
  if (info.others_may_change) Refuse(shown, "writable by others");
  return dir;
}

// A file an earlier run left and this one may take over: see Temp_Dir::Adopt.
bool Is_Own_Single_File(const File_Info& info) {
  // With a second hard link, writing here would also change the file seen under the other name.
  return info.Is_Regular() && info.owner == OWNER_RUN && info.links == 1;
}

}  // namespace

// `path` needs its trailing separator, since names are appended directly for messages: "tmp/" and
// "a" give "tmp/a".
Temp_Dir::Temp_Dir(std::string path) : path_(std::move(path)) {
  const std::string system = Directory_System_Path(path_);
  // Nobody else needs to see the copies in flight.
  Create_Missing_Directories(system, path_, 0700);
  dir_ = Open_Checked(system, path_);
}

bool Temp_Dir::Still_There() const { return Still_Named(dir_, Directory_System_Path(path_)); }

File_Descriptor Temp_Dir::Create(const std::string& name) {
  const std::string shown = path_ + name;
  // The result is kept, not acted on: it matters only if creation then finds the name still taken.
  const int removed = dir_.Remove(name);
  File_Descriptor file = dir_.Create_File(name, 0666);
  for (int tries = 0; !file.Valid() && Wait_For_Descriptor(errno, tries);) {
    file = dir_.Create_File(name, 0666);
  }
  if (!file.Valid()) {
    // What stood in the way says more than "File exists" (a directory, for example).
    const int error = errno == EEXIST && removed != 0 && removed != ENOENT ? removed : errno;
    throw Local_File_Error("cannot create", shown, error);
  }
  // Recorded while still empty. Once later writes move the change stamp, the file needs another
  // Note_Written before Open accepts it.
  Note_Written(name, file.Get());
  return file;
}

// An invalid descriptor means the file could not be opened or does not qualify; in both cases it
// stays where it is and gets no record.
File_Descriptor Temp_Dir::Adopt(const std::string& name) {
  File_Descriptor file = dir_.Open_File(name, ACCESS_READ_WRITE);
  if (!file.Valid()) return file;
  File_Info info;
  if (!Info_Of(file.Get(), info, WITH_OWNER) || !Is_Own_Single_File(info)) {
    return File_Descriptor();
  }
  Note_Written(name, file.Get());
  return file;
}

// The content goes to `name` plus "-new" first, so a failure at any step leaves the previous note
// whole.
int Temp_Dir::Write_Note(const std::string& name, std::string_view content) {
  const std::string temporary = name + "-new";
  dir_.Remove(temporary);
  File_Descriptor file = dir_.Create_File(temporary, 0600);
  if (!file.Valid()) return errno;
  int error = Write_All(file.Get(), content.data(), content.size());
  // Closed before the rename, so that an error first reported by the close still keeps the old
  // note in place.
  if (error == 0) error = file.Close();
  if (error == 0) error = dir_.Rename(temporary, dir_, name, REPLACE_EXISTING);
  if (error != 0) dir_.Remove(temporary);
  return error;
}

bool Temp_Dir::Read_Note(const std::string& name, size_t limit, std::string& content) const {
  File_Descriptor file = dir_.Open_File(name, ACCESS_READ);
  File_Info info;
  if (!file.Valid() || !Info_Of(file.Get(), info, WITH_OWNER) || !Is_Own_Single_File(info) ||
      static_cast<uint64_t>(info.size) > limit) {
    return false;
  }
  std::string text(static_cast<size_t>(info.size), '\0');
  size_t done = 0;
  while (done < text.size()) {
    const int64_t got = Read_Some(file.Get(), text.data() + done, text.size() - done);
    // Zero bytes here means the file is now shorter than its status said; a partial note is not
    // handed out. An empty note skips the loop and succeeds.
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  content = std::move(text);
  return true;
}

void Temp_Dir::Note_Written(const std::string& name, File_Handle file) {
  File_Info info;
  if (!Info_Of(file, info)) throw Local_File_Error("cannot write", path_ + name, errno);
  // Replaces any earlier record and clears `installed`, so a name written again can be installed
  // again.
  created_[name] = Created{info.device, info.identity, info.changed, false};
}

bool Temp_Dir::Is_Noted(const std::string& name, const File_Info& info) const {
  const auto found = created_.find(name);
  return found != created_.end() && info.Is_Regular() && info.device == found->second.device &&
         info.identity == found->second.identity && info.changed == found->second.changed;
}

// A file that cannot be opened comes back as an invalid descriptor with the reason in errno, which
// callers turn into their own error; a file that is not the recorded one throws.
File_Descriptor Temp_Dir::Open(const std::string& name, const char* action) const {
  const std::string shown = path_ + name;
  if (created_.count(name) == 0) throw Local_File_Error(action, shown, NOT_OURS, EPERM);
  File_Descriptor file = dir_.Open_File(name, ACCESS_READ);
  if (!file.Valid()) {
    // A link in its place is refused by the open; it is not the file written either.
    if (errno == ELOOP) throw Local_File_Error(action, shown, NOT_OURS, EPERM);
    return file;
  }
  File_Info info;
  if (!Info_Of(file.Get(), info)) throw Local_File_Error(action, shown, errno);
  // Compared through the descriptor being returned, so a later change of the name cannot swap the
  // file.
  if (!Is_Noted(name, info)) throw Local_File_Error(action, shown, NOT_OURS, EPERM);
  return file;
}

void Temp_Dir::Set_Time(const std::string& name, const SYSTEMTIME& time) {
  if (time.year < 1900) return;
  const char* action = "cannot set the time of";
  File_Descriptor file = Open(name, action);
  if (!file.Valid()) throw Local_File_Error(action, path_ + name, errno);
  Set_File_Time(file.Get(), path_ + name, time);
  // Setting the times moves the change stamp; without a new record, the next Open would refuse the
  // file.
  Note_Written(name, file.Get());
}

bool Temp_Dir::Install(const std::string& name, const Install_Target& target) {
  const auto found = created_.find(name);
  // After an install the copy has normally been renamed away, so a repeated call must stop before
  // Open.
  if (found != created_.end() && found->second.installed) return false;
  const char* action = "cannot install";
  File_Descriptor copy = Open(name, action);
  // Vanished: a cleaner of temporary files, say. The target must not count as updated.
  if (!copy.Valid()) throw Local_File_Error(action, path_ + name, errno);
  File_Info info;
  if (!Info_Of(copy.Get(), info)) throw Local_File_Error(action, path_ + name, errno);
  Install_File(dir_, name, copy.Get(), info, target);
  // The record is marked rather than erased, which lets a repeated call return false instead of
  // throwing as for an unknown name.
  created_[name].installed = true;
  return true;
}

void Temp_Dir::Remove(const std::string& name) {
  dir_.Remove(name);
  created_.erase(name);
}

void Temp_Dir::Remove_If_Empty() const {
  // Emptiness is read through the open directory but removal goes by path, so both must still mean
  // the same directory.
  if (!Still_There()) return;
  const std::string system = Directory_System_Path(path_);
  if (dir_.Names().empty()) Remove_Path(system);
}
