// The checks that accept or refuse a location's signed update set, and the checks of the list
// file and the downloaded files against an accepted manifest. Each refusal carries the result
// code of the run and the one line the run prints.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "localfs/sha256.h"
#include "trust/manifest.h"
#include "trust/minisign.h"
#include "trust/trust_state.h"

// The result codes of refusals.
inline constexpr int TRUST_ACCEPTED = 0;
inline constexpr int TRUST_FILE_MISMATCH = 4;  // as a CRC-32 mismatch of a download
inline constexpr int TRUST_REFUSED = 13;       // a signature, manifest or list refused
inline constexpr int TRUST_STALE = 14;         // a manifest refused for rollback or expiry

struct Trust_Verdict {
  int code = TRUST_ACCEPTED;
  std::string line;  // why it was refused; empty when accepted

  bool Accepted() const { return code == TRUST_ACCEPTED; }
};

// What the run trusts, from the settings' [Trust] section.
struct Trust_Config {
  std::vector<Minisign_Public_Key> keys;         // Key1=, Key2= ...
  std::vector<Key_Id> revoked;                   // Revoked=
  bool check_expiry = true;                      // CheckExpiry
  uint64_t manifest_max = MANIFEST_MAX_DEFAULT;  // ManifestMax
};

struct Accepted_Manifest {
  Manifest manifest;
  Key_Id key_id = 0;
  Sha256_Digest manifest_sha256;
  // The manifest is one `state` held at the highest version before (same version, same bytes).
  bool unchanged = false;
};

// Judges one location's signature file and manifest, both as fetched. The signature is checked
// before a byte of the manifest is read: by the configured key whose id the signature names,
// none of them revoked; then the global signature over the trusted comment. Only then is the
// manifest parsed and held against the highest version `state` remembers from any key that is
// not revoked (a lower version is a rollback, the same version with other bytes a conflict)
// and against `start_time` (the run's fixed start, Unix time; an `expires` before it is
// expired, unless config.check_expiry is false).
//
// Accepted: fills `accepted`, records the manifest in `state` for its key and drops the records
// of revoked keys; the caller then writes the state with Write_Trust_State. Refused:
// TRUST_REFUSED or, for rollback and expiry, TRUST_STALE, with `state` and `accepted` untouched.
Trust_Verdict Accept_Manifest(const Trust_Config& config, std::string_view signature_file,
                              std::string_view manifest_bytes, Trust_State& state,
                              time_t start_time, Accepted_Manifest& accepted);

// Holds `accepted`, which Accept_Manifest accepted against an earlier `state`, against `state`
// as another run has changed it since, by the same rules. Accepted: records it in `state` as
// Accept_Manifest does and says anew whether it is unchanged. Refused: TRUST_STALE for a
// rollback, TRUST_REFUSED for a conflict, with `state` untouched.
Trust_Verdict Recheck_Manifest(const Trust_Config& config, Trust_State& state,
                               Accepted_Manifest& accepted);

// The refusal of a location that does not serve `missing` (the manifest or its signature)
// while keys are configured: TRUST_REFUSED.
Trust_Verdict Refuse_Unsigned(const char* missing);

// The fetched list file against the manifest's list record: TRUST_REFUSED when its size or
// SHA-256 differ.
Trust_Verdict Check_List_File(const Manifest& manifest, uint64_t size, const Sha256_Digest& sha256);

// A "+" or "=" entry of the list against the manifest: puts its record into `record` and
// accepts when the record's CRC-32 equals the listed one; TRUST_REFUSED, with `record` null,
// when the manifest has no record of `name` or another CRC-32.
Trust_Verdict Check_Entry(const Manifest& manifest, std::string_view name, uint32_t list_crc,
                          const Manifest_File*& record);

// A downloaded file against its record: TRUST_FILE_MISMATCH when its size, CRC-32 or SHA-256
// differ.
Trust_Verdict Check_Downloaded_File(const Manifest_File& record, uint64_t size, uint32_t crc,
                                    const Sha256_Digest& sha256);

// Which check of a download against its record failed, as judged while the bytes arrived. No
// byte beyond the record's size is taken, so a longer copy's own size is not known.
enum class Record_Mismatch { SIZE, HASH };

// The list file, as downloaded, did not match the manifest's list record: TRUST_REFUSED.
Trust_Verdict Refuse_List_Download(const Manifest& manifest, Record_Mismatch mismatch);

// A file, as downloaded, did not match its record: TRUST_FILE_MISMATCH.
Trust_Verdict Refuse_File_Download(const Manifest_File& record, Record_Mismatch mismatch);
