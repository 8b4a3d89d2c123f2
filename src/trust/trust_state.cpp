/*
 * Loads, saves and locks the text file that remembers accepted manifests. Reading is all or
 * nothing: lines are parsed strictly into a separate map, which replaces the caller's only when
 * the whole file is sound. A caller that means to write takes the lock first and keeps it through
 * reading, judging and writing.
 */
#include "trust/trust_state.h"

#include <cerrno>
#include <string_view>

#include "localfs/atomic_file.h"
#include "platform/directory_lock.h"
#include "platform/local_file_error.h"
#include "platform/file_info.h"
#include "platform/read_blocks.h"
#include "platform/text.h"

namespace {

// Reader and writer share this line, so changing it makes existing state files fail to load with
// EBADMSG.
constexpr std::string_view HEADER = "norvane-trust 1";
// A state file holds a line per key ever used; far less than this.
constexpr size_t STATE_FILE_MAX = 1024 * 1024;

// Takes only the form std::to_string writes: "0" and "42" pass, "" and "042" do not. Twenty digits
// is the length of UINT64_MAX.
bool Parse_Version(std::string_view text, uint64_t& out) {
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. After 1844674407370955161 a digit 5 still fits,
    // giving UINT64_MAX, while a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

// One "KEYID VERSION SHA256" line.
bool Parse_Record(std::string_view line, Key_Id& id, Trust_Record& record) {
  const size_t first = line.find(' ');
  const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos) return false;
  return Parse_Key_Id(line.substr(0, first), id) &&
         Parse_Version(line.substr(first + 1, second - first - 1), record.version) &&
         Parse_Sha256_Hex(line.substr(second + 1), record.manifest_sha256);
}

}  // namespace

void Read_Trust_State(const std::string& path, Trust_State& state) {
  const std::string system_path = To_System_Path(path);
  std::string text;
  bool too_large = false;
  // Cleared so that a failure which sets no errno is not reported with a stale one; EINVAL stands
  // in for it below.
  errno = 0;
  const bool read = Read_Blocks(system_path, [&](std::string_view block) {
    text.append(block);
    too_large = text.size() > STATE_FILE_MAX;
    return !too_large;
  });
  if (!read) {
    // Saved at once, because Info_Of_Path may overwrite errno.
    int error = errno;
    // Read_Blocks says only that it failed; a missing file is the one failure that is fine.
    File_Info info;
    const bool found = Info_Of_Path(system_path, info, NOFOLLOW_LINKS);
    if (!found && errno == ENOENT) {
      state.clear();
      return;
    }
    if (found && info.Is_Directory()) error = EISDIR;
    throw Local_File_Error("cannot read", path, error != 0 ? error : EINVAL);
  }

  Trust_State records;
  std::string_view rest = text;
  bool header_seen = false;
  bool well_formed = !too_large;
  while (well_formed && !rest.empty()) {
    const size_t end = rest.find('\n');
    // Each line is written with its newline, so a last line without one means a truncated file.
    if (end == std::string_view::npos) {
      well_formed = false;
      break;
    }
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (!header_seen) {
      well_formed = header_seen = line == HEADER;
      continue;
    }
    Key_Id id = 0;
    Trust_Record record;
    // emplace reports false for a key id already present, so a duplicate line spoils the whole
    // file instead of one record silently winning.
    well_formed = Parse_Record(line, id, record) && records.emplace(id, record).second;
  }
  // An empty file never enters the loop and is refused here for want of its header; only a missing
  // file counts as an empty state.
  if (!well_formed || !header_seen) throw Local_File_Error("cannot read", path, EBADMSG);
  state = std::move(records);
}

void Write_Trust_State(const std::string& path, const Trust_State& state) {
  std::string text(HEADER);
  text += '\n';
  for (const auto& [id, record] : state) {
    text += Key_Id_Text(id) + " " + std::to_string(record.version) + " " +
            Sha256_Hex(record.manifest_sha256) + "\n";
  }
  Write_File_Atomically(path, text);
}

std::optional<File_Descriptor> Lock_Trust_State(const std::string& path,
                                                std::chrono::steady_clock::time_point deadline) {
  const std::string lock_path = path + ".lock";
  File_Descriptor lock = Open_Lock_File(To_System_Path(lock_path));
  if (!lock.Valid()) throw Local_File_Error("cannot open", lock_path, errno);
  if (Lock_File(lock, deadline) == LOCK_BUSY) return std::nullopt;
  return lock;
}
