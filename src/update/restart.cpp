/*
 * Lets a restarted file stage reuse whole copies instead of fetching them again. Carry_Copies
 * measures what the run wrote to TempDir into ctx.carried, Copy_Matches holds such a measurement
 * against what a list entry expects, and Drop_Untaken ends the cycle by deleting what no fetched
 * entry took. Both stages need ctx.temp open, and carrying needs ctx.base too.
 */
#include "update/restart.h"

#include <unordered_set>

#include "localfs/crc32.h"
#include "localfs/sha256.h"
#include "platform/directory_lock.h"
#include "platform/file_descriptor.h"
#include "platform/file_info.h"
#include "platform/local_file_error.h"
#include "transfer/resume.h"

namespace {

// What the file `name` that the run wrote to TempDir holds; false when it cannot be read as
// written.
bool Measure_Copy(Update_Context& ctx, const std::string& name, Copy_Digest& held) {
  try {
    File_Descriptor copy = ctx.temp->Open(name, "cannot read");
    if (!copy.Valid()) return false;
    if (ctx.signed_sets) {
      // One pass for both sums.
      uint64_t size = 0;
      Sha256_Digest digest{};
      if (Descriptor_CRC32_SHA256(copy.Get(), held.crc, digest, size) != 0) return false;
      held.size = static_cast<int64_t>(size);
      held.sha256 = digest;
      return true;
    }
    // Here held.sha256 stays empty, so Copy_Matches later turns the copy down for any expectation
    // that names a SHA-256.
    File_Info info;
    if (!Info_Of(copy.Get(), info)) return false;
    if (Descriptor_CRC32(copy.Get(), held.crc) != 0) return false;
    held.size = info.size;
    return true;
  } catch (const Local_File_Error&) {
    // Something else stands at the name now: it is no copy of this run's.
    return false;
  }
}

}  // namespace

bool Copy_Matches(const Copy_Digest& held, const Download_Expect& expect) {
  if (expect.crc == 0 && !expect.sha256) return false;
  if (expect.crc != 0 && held.crc != expect.crc) return false;
  // A negative expected size leaves the length unchecked, while 0 demands an empty copy.
  if (expect.size >= 0 && held.size != expect.size) return false;
  if (expect.sha256 && (!held.sha256 || *held.sha256 != *expect.sha256)) return false;
  return true;
}

void Carry_Copies(Update_Context& ctx, const std::vector<std::string>& names) {
  if (Same_Directory(ctx.temp->Dir(), ctx.base->Dir())) return;
  std::unordered_set<std::string> measured;
  auto carry = [&](const std::string& name) {
    if (!measured.insert(name).second) return;
    Copy_Digest held;
    if (ctx.options.Resume) ctx.temp->Remove(Resume_Note_Name(name));
    if (Measure_Copy(ctx, name, held)) {
      ctx.carried[name] = held;
    } else {
      // A name carried by an earlier pass may still have its old digest here, which would vouch
      // for a file that is about to be removed.
      ctx.carried.erase(name);
      ctx.temp->Remove(name);
    }
  };
  for (const std::string& name : names) carry(name);
}

void Drop_Untaken(Update_Context& ctx, const Entry_List& entries) {
  if (ctx.carried.empty()) return;
  std::unordered_set<std::string> taken;
  for (const List_Entry& entry : entries) {
    // An entry in any other state does not keep its copy, even if the list names it.
    if (entry.state == ENTRY_FETCHED) taken.insert(entry.name);
  }
  for (const auto& [name, held] : ctx.carried) {
    if (taken.count(name) == 0) ctx.temp->Remove(name);
  }
  ctx.carried.clear();
}
