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

Record_Mismatch Mismatch_Of(int result) {
  return result == DOWNLOAD_SIZE_MISMATCH ? Record_Mismatch::SIZE_DIFFERS
                                           : Record_Mismatch::HASH_DIFFERS;
}

}  // namespace

bool Wants_Signed_Sets(const Run_Options& options) { return !options.Keys.empty(); }

size_t Capped_Stream::Read(char* buffer, size_t max) {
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
    : config_(Trust_Config_Of(options)), start_time_(start_time), dry_run_(options.DryRun) {}

void Signed_Sets::Read_State() { Read_Trust_State(Trust_State_File_Name, state_); }

Trust_Verdict Signed_Sets::Judge_Location(std::string_view signature_file,
                                          std::string_view manifest) {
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
  return {};
}

void Signed_Sets::Accept_Location() {
  state_ = location_state_;
  accepted_ = true;
  // The state only ever changes with a manifest it did not hold.
  if (!location_->unchanged && !dry_run_) Write_Trust_State(Trust_State_File_Name, state_);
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
  if (record == nullptr || result == DOWNLOAD_CRC_MISMATCH) return {};
  return Refuse_File_Download(*record, Mismatch_Of(result));
}
