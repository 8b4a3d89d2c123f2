#include "update/publish_mirror.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <string_view>
#include <vector>

#include "listfile/listed_name.h"
#include "localfs/local_files.h"
#include "mirror/mirror_dir.h"
#include "platform/directory_lock.h"
#include "platform/file_descriptor.h"
#include "platform/local_file_error.h"
#include "platform/text.h"
#include "trust/manifest.h"
#include "update/compare_ahead.h"

namespace {

// Whether this run fetched the entry's installed copy and checked it against the list (a signed
// set checks every download's size and SHA-256, with -nc too).
bool Checked_By_Run(const List_Entry& entry, const Run_Options& options, Kept_Files kept) {
  if (entry.state != ENTRY_FETCHED) return false;
  return kept == KEPT_LIST_AND_SIGNED || (entry.crc != 0 && !options.NoCheckCRC);
}

// Throws Local_File_Error for the first safe listed entry whose installed copy is missing or is
// not the listed one: the rules may have kept the run from fetching it, and a mirror's clients
// would fail on it. A CRC of 0 takes any copy, which linking then finds there or not. The
// comparisons run ahead on the file stage's threads.
void Check_Installed(const Run_Options& options, const Base_Dir& base, const Entry_List& entries,
                     Kept_Files kept) {
  std::vector<size_t> unchecked;
  for (size_t i = 0; i < entries.size(); ++i) {
    const List_Entry& entry = entries[i];
    if (Is_Unsafe_Name(entry.name) || entry.crc == 0 || Checked_By_Run(entry, options, kept)) {
      continue;
    }
    unchecked.push_back(i);
  }
  const unsigned threads = Compare_Threads();
  Compare_Ahead ahead(
      unchecked.size(),
      [&](size_t job) {
        const List_Entry& entry = entries[unchecked[job]];
        return Compare_Local_File(base.Path() + entry.name, entry.crc);
      },
      threads, 64 * size_t{threads});
  for (size_t job = 0; job < unchecked.size(); ++job) {
    const int local = ahead.Take(job);
    if (local == LOCAL_SAME) continue;
    const std::string path = base.Path() + entries[unchecked[job]].name;
    if (local == LOCAL_MISSING) throw Local_File_Error("cannot publish", path, ENOENT);
    throw Local_File_Error("cannot publish", path, "not the listed version", EINVAL);
  }
}

// The list file kept in BaseDir, read again after a quick check. Throws Local_File_Error.
void Read_Kept_List(const Base_Dir& base, Entry_List& entries) {
  const std::string path = base.Path() + List_File_Name;
  File_Descriptor list = base.Dir().Open_File(List_File_Name, ACCESS_READ);
  if (!list.Valid()) throw Local_File_Error("cannot open", path, errno);
  Read_List_File(list.Get(), path, entries);
}

int Publish(const Run_Options& options, const Base_Dir& base, const Temp_Dir& temp,
            const Entry_List* entries, Kept_Files kept, Dual_Output& out, Run_Record& record) {
  Mirror_Record& noted = record.mirror;
  const std::string& path = noted.directory;
  Mirror_Dir mirror(path);
  if (Same_Directory(mirror.Dir(), base.Dir()) || Same_Directory(mirror.Dir(), temp.Dir())) {
    // Its snapshots would stand among the product's files, and its lock wait for the run's.
    throw Local_File_Error("cannot use mirror directory", path,
                           "it is the product or the temporary directory", EINVAL);
  }
  if (!mirror.Lock(std::chrono::steady_clock::now() + std::chrono::seconds(options.LockWait))) {
    out.Text("Error: another run holds ").Text(path).End_Line();
    record.error = "another run holds " + path;
    noted.action = MIRROR_FAILED;
    noted.reason = record.error;
    return 15;
  }
  std::vector<std::string_view> kept_names{List_File_Name};
  if (kept == KEPT_LIST_AND_SIGNED) kept_names.insert(kept_names.end(), {Manifest_File_Name, Signature_File_Name});
  if (mirror.Current_Holds(base.Dir(), kept_names)) {
    noted.action = MIRROR_UNCHANGED;
  } else {
    Entry_List read_again;
    if (entries == nullptr) {
      Read_Kept_List(base, read_again);
      entries = &read_again;
    }
    Check_Installed(options, base, *entries, kept);
    const Listed_Names listed = Listed_Names_Of(*entries, kept);
    std::vector<std::string_view> names(listed.begin(), listed.end());
    std::sort(names.begin(), names.end());
    const Published_Snapshot made = mirror.Publish(base.Dir(), base.Path(), names);
    noted.action = MIRROR_PUBLISHED;
    noted.previous = made.previous;
    noted.linked = made.linked;
    noted.copied = made.copied;
    out.Text("Published ").Text(path).Text(made.name).Text(" as current: ");
    out.Text(Decimal(made.linked)).Text(" linked, ").Text(Decimal(made.copied)).Text(" copied");
    out.End_Line();
  }
  noted.current = mirror.Current();
  noted.removed = mirror.Remove_Expired(time(nullptr), options.MirrorGrace);
  return 0;
}

}  // namespace

std::string Mirror_Path(const Run_Options& options) {
  std::string path = options.MirrorDir;
  Trim(path);
  if (!path.empty() && path.back() != '\\') path += '\\';
  return path;
}

int Publish_Mirror(const Run_Options& options, const Base_Dir& base, const Temp_Dir& temp,
                   const Entry_List* entries, Kept_Files kept, Dual_Output& out,
                   Run_Record& record) {
  record.mirror.directory = Mirror_Path(options);
  try {
    return Publish(options, base, temp, entries, kept, out, record);
  } catch (const Local_File_Error& error) {
    record.mirror.action = MIRROR_FAILED;
    record.mirror.reason = error.what();
    throw;
  }
}
