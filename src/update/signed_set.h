// The signed update sets of a run with keys: every location must deliver a manifest signed by
// one of them, its list file must be the one the manifest names, and every download must be
// the file the manifest describes. Remembers in Norvane.trust what it accepted.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "listfile/list_file.h"
#include "localfs/temp_dir.h"
#include "run/run_options.h"
#include "transfer/download.h"
#include "transfer/file_source.h"
#include "trust/trust_check.h"

// True when the settings name at least one key: the run then takes signed update sets only.
bool Wants_Signed_Sets(const Run_Options& options);

// A source's open file read through a limit: it ends after `max` + 1 bytes, so that a file
// larger than `max` shows as such without the rest of it being read.
class Capped_Stream : public Source_File {
 public:
  Capped_Stream(Source_File& stream, uint64_t max) : stream_(stream), left_(max + 1) {}

  size_t Read(char* buffer, size_t max) override;
  int64_t Length() override { return stream_.Length(); }

 private:
  Source_File& stream_;
  uint64_t left_;
};

// Reads the file `name` that `temp` holds, as fetched, into memory. Throws Local_File_Error when
// it cannot be read.
std::string Read_Fetched(Temp_Dir& temp, const std::string& name);

// Another run held Norvane.trust's lock for longer than a run waits for it.
struct Trust_State_Busy {};

class Signed_Sets {
 public:
  // The keys, revocations, expiry check and manifest limit of `options`, which the settings
  // reader has checked. Every expiry is judged against `start_time`, the run's start (Unix time).
  Signed_Sets(const Run_Options& options, time_t start_time);

  // Reads what earlier runs accepted from Norvane.trust in the current directory; a missing file
  // is an empty state. Throws Local_File_Error when it cannot be read or is damaged.
  void Read_State();

  // The largest manifest taken (ManifestMax).
  uint64_t Manifest_Max() const { return config_.manifest_max; }

  // Judges a location's signature file and manifest, as fetched: the signature first, then the
  // manifest against what the run remembers. Accepted: the manifest becomes the location's,
  // which Accept_Location makes the run's once its list file and entries passed too.
  Trust_Verdict Judge_Location(std::string_view signature_file, std::string_view manifest);

  // The location's manifest is the one accepted before for its key, the same version and bytes
  // (and, with CheckExpiry, unexpired): only then may a quick check end the run.
  bool Unchanged() const { return location_ && location_->unchanged; }

  // What the download of the location's list file must match: the manifest's size and SHA-256.
  Download_Expect List_Expect() const;
  // The refusal of a list file whose download gave `result` (a Download_Result but
  // DOWNLOAD_OK): TRUST_REFUSED with the line that says why.
  Trust_Verdict Refuse_List(int result) const;

  // Every "+" and "=" entry against the manifest: TRUST_REFUSED for the first one without a
  // record or with another CRC-32. Names that the run skips as unsafe are left to it.
  Trust_Verdict Check_Entries(const Entry_List& entries) const;

  // Makes the location's set the run's and writes Norvane.trust when what it remembers changed
  // (a manifest new to it, a revoked key's record dropped), unless the run is a dry run, which
  // writes nothing. The file is written under its lock, and judged again first when another
  // run wrote it since Read_State: a rollback or a conflict with what that run accepted refuses
  // the location (TRUST_STALE or TRUST_REFUSED, nothing written). Throws Trust_State_Busy when
  // another run holds the lock for longer than the wait, Local_File_Error when the state file
  // cannot be read or written.
  Trust_Verdict Accept_Location();
  // The version of the manifest Accept_Location took; -1 before.
  int64_t Accepted_Version() const {
    return accepted_ ? static_cast<int64_t>(location_->manifest.version) : -1;
  }
  // When that manifest expires, Unix time; 0 before Accept_Location.
  int64_t Accepted_Expiry() const { return accepted_ ? location_->manifest.expires : 0; }

  // What the download of `entry` of the accepted set must match: its record's size and SHA-256,
  // and `crc` (0: the CRC-32 is not checked).
  Download_Expect Expect_Of(const List_Entry& entry, uint32_t crc) const;
  // The refusal of `entry`'s download that gave `result`: TRUST_FILE_MISMATCH with the line
  // that says why for a size or SHA-256 that differs; accepted (no line of its own) for a
  // CRC-32 mismatch, which the run reports as ever.
  Trust_Verdict Refuse_File(const List_Entry& entry, int result) const;

 private:
  const Manifest& Location_Manifest() const { return location_->manifest; }

  Trust_Config config_;
  time_t start_time_;
  bool dry_run_;
  std::chrono::seconds lock_wait_;
  bool accepted_ = false;
  Trust_State state_;  // what the run remembers: read, and what it accepted
  // The location's set: the state with its manifest recorded, and the manifest.
  Trust_State location_state_;
  std::optional<Accepted_Manifest> location_;
};
