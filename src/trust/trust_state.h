// What the client remembers of the manifests it accepted, so that an older or a conflicting
// one is refused: per key id the highest version accepted and the SHA-256 of the manifest
// accepted at it; no key's manifest is taken below the highest of them (trust_check.h). Kept in
// a text file, one key a line after a header line:
//
//   norvane-trust 1
//   278E250A538416BF 42 <sha256 hex of the manifest>
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "localfs/sha256.h"
#include "platform/file_descriptor.h"
#include "trust/minisign.h"

// The state file's name, beside Norvane.log in the current directory.
inline constexpr const char* Trust_State_File_Name = "Norvane.trust";

struct Trust_Record {
  uint64_t version = 0;
  Sha256_Digest manifest_sha256;

  bool operator==(const Trust_Record&) const = default;
};

using Trust_State = std::map<Key_Id, Trust_Record>;

// Reads the state file at `path` into `state`, replacing what it held. A missing file is an
// empty state. Throws Local_File_Error when the file cannot be read, and (with EBADMSG) when
// it is not a state file: a damaged state must not quietly forget what it guarded.
void Read_Trust_State(const std::string& path, Trust_State& state);

// Writes `state` to `path` in one step (a synced temporary file renamed over it). Throws
// Local_File_Error when it cannot; the old file stays then.
void Write_Trust_State(const std::string& path, const Trust_State& state);

// Takes the lock that the runs sharing the state file at `path` hold while they read, judge and
// write it, so that none writes over a version that another recorded after this one read the
// file: a lock on the file `path` + ".lock", made when missing. Waits for another holder until
// `deadline`. Returns the held lock, released when it is destroyed; nothing when another run
// still holds it at the deadline. Throws Local_File_Error when the lock file cannot be opened.
std::optional<File_Descriptor> Lock_Trust_State(const std::string& path,
                                                std::chrono::steady_clock::time_point deadline);
