#include "update/signed_set.h"

#include <algorithm>
#include <cerrno>

#include "listfile/listed_name.h"
#include "platform/file_descriptor.h"
#include "platform/files.h"
#include "platform/local_file_error.h"
#include "trust/minisign.h"
#include "trust/trust_state.h"

namespace {

// The least a run waits for another that holds Norvane.trust, which only reads, judges and
// writes a small file while it does.
constexpr std::chrono::seconds TRUST_LOCK_WAIT{10};

Trust_Config Trust_Config_Of(const Run_Options& options) {
  Trust_Config config;
  for (const std::string& line : options.Keys) {
    Minisign_Public_Key key;
    // The settings reader refused every key that does not parse.
    if (Parse_Public_Key(line, key)) config.keys.push_back(key);
  }
  Parse_Key_Id_List(options.Revoked, config.revoked);
  config.check_expiry = options.CheckExpiry;
  config.manifest_max = static_cast<uint64_t>(options.ManifestMax);
  return config;
}

// Meant for failed downloads: whatever is not a size mismatch counts as a hash mismatch.
Record_Mismatch Mismatch_Of(int result) {
  return result == DOWNLOAD_SIZE_MISMATCH ? Record_Mismatch::SIZE : Record_Mismatch::HASH;
}

}  // namespace

bool Wants_Signed_Sets(const Run_Options& options) { return !options.Keys.empty(); }

size_t Capped_Stream::Read(char* buffer, size_t max) {
  // With a limit of 100, left_ starts at 101: reads of 64 bytes can give 64, then 37, then 0,
  // which the reader takes as the end of the file. The 101st byte is what shows that the file is
  // too large.
  if (left_ == 0) return 0;
  const size_t count = stream_.Read(buffer, static_cast<size_t>(std::min<uint64_t>(max, left_)));
  left_ -= count;
  return count;
}

std::string Read_Fetched(Temp_Dir& temp, const std::string& name) {
  const std::string path = temp.Path() + name;
  File_Descriptor file = temp.Open(name, "cannot open");
  if (!file.Valid()) throw Local_File_Error("cannot open", path, errno);
  std::string bytes;
  char block[64 * 1024];
  for (;;) {
    const int64_t got = Read_Some(file.Get(), block, sizeof block);
    if (got < 0) throw Local_File_Error("cannot read", path, errno);
    if (got == 0) return bytes;
    bytes.append(block, static_cast<size_t>(got));
  }
}

Signed_Sets::Signed_Sets(const Run_Options& options, time_t start_time)
    : config_(Trust_Config_Of(options)),
      start_time_(start_time),
      dry_run_(options.DryRun),
      lock_wait_(std::max(TRUST_LOCK_WAIT, std::chrono::seconds(options.LockWait))) {}

void Signed_Sets::Read_State() { Read_Trust_State(Trust_State_File_Name, state_); }

Trust_Verdict Signed_Sets::Judge_Location(std::string_view signature_file,
                                          std::string_view manifest) {
  // Dropped first, so that after a refusal Unchanged is false and no earlier location's manifest
  // can be used.
  location_.reset();
  // A location refused later (its list, its entries) must leave no trace in what the run
  // remembers: the next location's older set may be the one to take.
  location_state_ = state_;
  Accepted_Manifest accepted;
  Trust_Verdict verdict = Accept_Manifest(config_, signature_file, manifest, location_state_,
                                          start_time_, accepted);
  if (verdict.Accepted()) location_ = std::move(accepted);
  return verdict;
}

Download_Expect Signed_Sets::List_Expect() const {
  Download_Expect expect;
  expect.size = static_cast<int64_t>(Location_Manifest().list_size);
  expect.sha256 = Location_Manifest().list_sha256;
  return expect;
}

Trust_Verdict Signed_Sets::Refuse_List(int result) const {
  return Refuse_List_Download(Location_Manifest(), Mismatch_Of(result));
}

Trust_Verdict Signed_Sets::Check_Entries(const Entry_List& entries) const {
  for (const List_Entry& entry : entries) {
    if (Is_Unsafe_Name(entry.name)) continue;
    const Manifest_File* record = nullptr;
    Trust_Verdict verdict = Check_Entry(Location_Manifest(), entry.name, entry.crc, record);
    if (!verdict.Accepted()) return verdict;
  }
  // An empty verdict counts as accepted.
  return {};
}

Trust_Verdict Signed_Sets::Accept_Location() {
  // A new manifest changes what the run remembers, and so does a revocation that drops a key's
  // record.
  if (location_state_ != state_ && !dry_run_) {
    const std::optional<File_Descriptor> lock = Lock_Trust_State(
        Trust_State_File_Name, std::chrono::steady_clock::now() + lock_wait_);
    if (!lock) throw Trust_State_Busy{};
    // Another run from this directory (another product directory) may have accepted a set
    // since this one read the file: what it recorded stands as if read at the start.
    Trust_State written;
    Read_Trust_State(Trust_State_File_Name, written);
    if (written != state_) {
      Trust_State merged = written;
      const Trust_Verdict verdict = Recheck_Manifest(config_, merged, *location_);
      if (!verdict.Accepted()) return verdict;
      location_state_ = std::move(merged);
    }
    if (location_state_ != written) Write_Trust_State(Trust_State_File_Name, location_state_);
  }
  state_ = location_state_;
  accepted_ = true;
  return {};
}

Download_Expect Signed_Sets::Expect_Of(const List_Entry& entry, uint32_t crc) const {
  Download_Expect expect;
  expect.crc = crc;
  // Check_Entries found a record for every entry that can be fetched.
  if (const Manifest_File* record = Location_Manifest().Find(entry.name)) {
    expect.size = static_cast<int64_t>(record->size);
    expect.sha256 = record->sha256;
  }
  return expect;
}

Trust_Verdict Signed_Sets::Refuse_File(const List_Entry& entry, int result) const {
  const Manifest_File* record = Location_Manifest().Find(entry.name);
  // The caller gets an accepted verdict here although the download failed, and must report the
  // mismatch itself.
  if (record == nullptr || result == DOWNLOAD_CRC_MISMATCH) return {};
  return Refuse_File_Download(*record, Mismatch_Of(result));
}
