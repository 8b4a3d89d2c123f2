/*
 * Decides whether a location's signed manifest may be used, then holds the list file and the
 * downloads against it. Accept_Manifest settles who signed the bytes before it parses them,
 * compares the version with what the state remembers, and records it last. Recheck_Manifest
 * repeats only the comparison and the recording, for a state that has changed in between. Both go
 * through Check_Floor and then Record_Manifest, in that order, because recording first would make
 * a manifest its own precedent. The remaining functions need a manifest that has already been
 * accepted and change no state.
 */
#include "trust/trust_check.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "listfile/listed_name.h"
#include "run/run_options.h"

namespace {

Trust_Verdict Refuse(int code, std::string line) { return {code, "Error: " + std::move(line)}; }

std::string Key_Text(Key_Id id) { return "key " + Key_Id_Text(id); }

// Check_List_File and Refuse_List_Download both end here, so a wrong hash reads the same whether
// it was found during the download or after it.
Trust_Verdict Refuse_List_Hash() {
  return Refuse(TRUST_REFUSED, "list file hash mismatch: " + std::string(List_File_Name));
}

Trust_Verdict Refuse_File_Hash(const Manifest_File& record) {
  return Refuse(TRUST_FILE_MISMATCH, "file hash mismatch: " + record.name);
}

bool Is_Revoked(const Trust_Config& config, Key_Id id) {
  return std::find(config.revoked.begin(), config.revoked.end(), id) != config.revoked.end();
}

// The highest version accepted from any key that is not revoked, the key that signed it (the
// signing key `id` when it holds that version too) and the manifests accepted at it. One count
// for all keys: a replayed set of the previous key must not pass as that key's latest.
struct Floor {
  uint64_t version = 0;
  Key_Id key = 0;
  std::vector<Sha256_Digest> digests;
};

// Finds the floor in one pass. With records A at 5, B at 7 and C at 7, visited in that order, and
// C signing: A sets the floor to 5, B replaces it with 7 and drops A's digest, and C ties, adds
// its digest and becomes the named key.
std::optional<Floor> Floor_Of(const Trust_State& state, const Trust_Config& config, Key_Id id) {
  std::optional<Floor> floor;
  for (const auto& [key, record] : state) {
    // The state can still hold records of a key revoked since it was written, as they are erased
    // only when a manifest is accepted. Without this skip they would raise the floor.
    if (Is_Revoked(config, key)) continue;
    if (floor && record.version < floor->version) continue;
    if (!floor || record.version > floor->version) {
      // The digest list restarts empty at each higher version, and the push below adds this
      // record's own. It therefore holds digests of the floor's version alone.
      floor = Floor{record.version, key, {}};
    } else if (key == id) {
      floor->key = key;
    }
    floor->digests.push_back(record.manifest_sha256);
  }
  return floor;
}

// The manifest of `version` and `digest` signed by `id` against `state`: refused below the
// highest version of a key not revoked, and at it unless it is one accepted there before
// (`unchanged` then).
Trust_Verdict Check_Floor(const Trust_Config& config, const Trust_State& state, Key_Id id,
                          uint64_t version, const Sha256_Digest& digest, bool& unchanged) {
  unchanged = false;
  const std::optional<Floor> floor = Floor_Of(state, config, id);
  // No floor means that the state is empty or holds only revoked keys, and then any version
  // passes. A version above the floor passes without a look at the digests.
  if (!floor || version > floor->version) return {};
  // Affects only the wording: another key is named in the line when the floor is not the signer's
  // own.
  const bool own = floor->key == id;
  if (version < floor->version) {
    return Refuse(TRUST_STALE, "rollback from version " + std::to_string(floor->version) +
                                   (own ? "" : " of " + Key_Text(floor->key)) + " to " +
                                   std::to_string(version) + " by " + Key_Text(id));
  }
  // The versions are equal here. The digest may match one accepted from another key, so the same
  // bytes signed by a second key pass as unchanged instead of counting as a conflict.
  unchanged =
      std::find(floor->digests.begin(), floor->digests.end(), digest) != floor->digests.end();
  if (unchanged) return {};
  return Refuse(TRUST_REFUSED, "manifest version " + std::to_string(version) + " by " +
                                   Key_Text(id) + " differs from the one accepted before" +
                                   (own ? "" : " from " + Key_Text(floor->key)));
}

void Record_Manifest(const Trust_Config& config, Trust_State& state, Key_Id id, uint64_t version,
                     const Sha256_Digest& digest) {
  // Replaces the key's earlier record. Both callers have passed Check_Floor by now, so the version
  // kept for a key that is not revoked never goes down.
  state[id] = {version, digest};
  // A revoked key's versions no longer count: a leaked key that pushed the count up must not
  // hold back the key that replaces it.
  std::erase_if(state, [&](const auto& record) { return Is_Revoked(config, record.first); });
}

}  // namespace

Trust_Verdict Recheck_Manifest(const Trust_Config& config, Trust_State& state,
                               Accepted_Manifest& accepted) {
  bool unchanged = false;
  // Neither the signature nor the expiry is judged again: the key id, version and digest come from
  // the earlier acceptance, and only the floor may have moved.
  Trust_Verdict verdict = Check_Floor(config, state, accepted.key_id, accepted.manifest.version,
                                      accepted.manifest_sha256, unchanged);
  if (!verdict.Accepted()) return verdict;
  Record_Manifest(config, state, accepted.key_id, accepted.manifest.version,
                  accepted.manifest_sha256);
  accepted.unchanged = unchanged;
  return verdict;
}

Trust_Verdict Accept_Manifest(const Trust_Config& config, std::string_view signature_file,
                              std::string_view manifest_bytes, Trust_State& state,
                              time_t start_time, Accepted_Manifest& accepted) {
  Minisign_Signature signature;
  std::string fault;
  if (Parse_Signature_File(signature_file, signature, fault) != 0) {
    return Refuse(TRUST_REFUSED,
                  "bad signature: " + std::string(Signature_File_Name) + ": " + fault);
  }
  // Until a key verifies the signature this id is only a claim, used to pick the keys to try and
  // to name the signer in refusals.
  const Key_Id id = signature.key_id;
  // Comes before the search of the configured keys, so an id listed both as configured and as
  // revoked is refused.
  if (Is_Revoked(config, id)) {
    return Refuse(TRUST_REFUSED, "manifest signed by revoked " + Key_Text(id));
  }
  // Checked before the signature, so no verification is spent on an oversized manifest. One of
  // exactly manifest_max bytes still passes.
  if (manifest_bytes.size() > config.manifest_max) {
    return Refuse(TRUST_REFUSED, "manifest larger than ManifestMax (" +
                                     std::to_string(config.manifest_max) + " bytes)");
  }
  // Two configured keys may share an id; the signature decides which of them made it.
  bool known = false;
  Signature_Check check = Signature_Check::OTHER_KEY;
  for (const Minisign_Public_Key& key : config.keys) {
    if (key.key_id != id) continue;
    known = true;
    check = Verify_Signature(key, signature, manifest_bytes);
    // Stopping here keeps a later key with the same id from replacing VALID with its own failure.
    // If none verifies, the result of the last one tried picks the message.
    if (check == Signature_Check::VALID) break;
  }
  if (!known) return Refuse(TRUST_REFUSED, "manifest signed by unknown " + Key_Text(id));
  if (check == Signature_Check::BAD_SIGNATURE) {
    return Refuse(TRUST_REFUSED, "bad signature of the manifest by " + Key_Text(id));
  }
  if (check == Signature_Check::BAD_COMMENT_SIGNATURE) {
    return Refuse(TRUST_REFUSED, "bad signature of the trusted comment by " + Key_Text(id));
  }

  Manifest manifest;
  if (Parse_Manifest(manifest_bytes, manifest, fault) != 0) {
    return Refuse(TRUST_REFUSED, "malformed manifest: " + fault);
  }
  // Taken over the raw bytes, not the parsed fields, so a change that parses to the same values
  // still counts as a different manifest.
  const Sha256_Digest digest = Sha256_Of(manifest_bytes);
  bool unchanged = false;
  if (Trust_Verdict floor = Check_Floor(config, state, id, manifest.version, digest, unchanged);
      !floor.Accepted()) {
    return floor;
  }
  // A manifest is still good in the second it expires: with expires at 1000, a start time of 1000
  // passes and 1001 is refused. This holds for an unchanged manifest too.
  if (config.check_expiry && manifest.expires < static_cast<int64_t>(start_time)) {
    return Refuse(TRUST_STALE, "manifest expired on " + Format_Utc_Time(manifest.expires));
  }

  // Every refusal has returned by now, which is what leaves the state and `accepted` untouched on
  // failure. The version must be read here, before the manifest is moved from.
  Record_Manifest(config, state, id, manifest.version, digest);
  accepted.manifest = std::move(manifest);
  accepted.key_id = id;
  accepted.manifest_sha256 = digest;
  accepted.unchanged = unchanged;
  return {};
}

Trust_Verdict Refuse_Unsigned(const char* missing) {
  return Refuse(TRUST_REFUSED, "unsigned location: no " + std::string(missing));
}

Trust_Verdict Check_List_File(const Manifest& manifest, uint64_t size,
                              const Sha256_Digest& sha256) {
  // The size goes first, so a cut-off list is reported with both sizes rather than as a hash
  // mismatch.
  if (size != manifest.list_size) {
    return Refuse(TRUST_REFUSED, "list file size mismatch: " + std::string(List_File_Name) +
                                     " has " + std::to_string(size) + " bytes, the manifest " +
                                     std::to_string(manifest.list_size));
  }
  if (sha256 != manifest.list_sha256) return Refuse_List_Hash();
  return {};
}

Trust_Verdict Check_Entry(const Manifest& manifest, std::string_view name, uint32_t list_crc,
                          const Manifest_File*& record) {
  // Cleared before the lookup, so a pointer left from an earlier entry cannot survive a refusal.
  record = nullptr;
  const Manifest_File* found = manifest.Find(name);
  if (found == nullptr) {
    return Refuse(TRUST_REFUSED, "no manifest record for " + Printable_Name(name));
  }
  if (found->crc != list_crc) {
    return Refuse(TRUST_REFUSED,
                  "list file and manifest differ in the CRC of " + Printable_Name(name));
  }
  // Set only once the CRC agrees, so the caller never sees a record that was found but rejected.
  record = found;
  return {};
}

Trust_Verdict Check_Downloaded_File(const Manifest_File& record, uint64_t size, uint32_t crc,
                                    const Sha256_Digest& sha256) {
  if (size != record.size) {
    return Refuse(TRUST_FILE_MISMATCH, "file size mismatch: " + record.name + " has " +
                                           std::to_string(size) + " bytes, the manifest " +
                                           std::to_string(record.size));
  }
  // Either checksum alone is enough to refuse, and the line does not say which one differed.
  if (crc != record.crc || sha256 != record.sha256) return Refuse_File_Hash(record);
  return {};
}

Trust_Verdict Refuse_List_Download(const Manifest& manifest, Record_Mismatch mismatch) {
  if (mismatch == Record_Mismatch::HASH) return Refuse_List_Hash();
  // A Record_Mismatch carries no measured size, so unlike Check_List_File this line can give only
  // the size the manifest asks for.
  return Refuse(TRUST_REFUSED, "list file size mismatch: " + std::string(List_File_Name) +
                                   " is not the manifest's " +
                                   std::to_string(manifest.list_size) + " bytes");
}

Trust_Verdict Refuse_File_Download(const Manifest_File& record, Record_Mismatch mismatch) {
  if (mismatch == Record_Mismatch::HASH) return Refuse_File_Hash(record);
  return Refuse(TRUST_FILE_MISMATCH, "file size mismatch: " + record.name +
                                         " is not the manifest's " +
                                         std::to_string(record.size) + " bytes");
}
