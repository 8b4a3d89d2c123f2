// The manifest of a signed update set: what every file of the set must be, and how fresh the
// set is. Text, one record a line, each line ended by a line feed:
//
//   norvane-manifest 1
//   version 42
//   expires 2027-01-19T00:00:00Z
//   list 1873 <sha256 hex> kavrel32.lst
//   file 1048576 1A2B3C4D <sha256 hex> engine.dll
//
// The first four lines are these records in this order; every further line is a file record,
// whose name is the rest of its line. Numbers are decimal without leading zeros, the CRC-32
// eight hex digits, the SHA-256 64, either letter case; fields are separated by one blank.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "localfs/sha256.h"

inline constexpr const char* Manifest_File_Name = "kavrel32.man";
inline constexpr const char* Signature_File_Name = "kavrel32.man.minisig";

// The default of the largest manifest taken: a million records of long names fit.
inline constexpr uint64_t MANIFEST_MAX_DEFAULT = 256ull * 1024 * 1024;

struct Manifest_File {
  std::string name;
  uint64_t size = 0;
  uint32_t crc = 0;
  Sha256_Digest sha256;
};

struct Manifest {
  uint64_t version = 0;
  int64_t expires = 0;  // Unix time
  uint64_t list_size = 0;
  Sha256_Digest list_sha256;
  std::vector<Manifest_File> files;  // in the manifest's order

  // Builds the index that Find uses. Returns false when two records share a name.
  bool Index_Names();
  // The record named `name` (bytes compared exactly); null when there is none or the index
  // was not built.
  const Manifest_File* Find(std::string_view name) const;

 private:
  std::vector<uint32_t> by_name_;  // positions in `files`, in byte order of their names
};

// Reads a manifest. Returns 0 with `out` filled and indexed; -1 with `error` naming the first
// fault and its line ("line 3: bad expiry time"). Malformed: a missing or other first line,
// a header record missing or out of its place, an unknown record, a field that is empty,
// not canonical or out of range, a blank too many or too few, a list record for another name,
// a file name the client refuses or a list line cannot carry (see Is_Publishable_Name), two
// records of one name, an empty line, a line not ended by a line feed.
int Parse_Manifest(std::string_view bytes, Manifest& out, std::string& error);

// The text of `manifest`, records in the order of `files`, hex in upper case for the CRC-32
// and lower case for SHA-256 as sha256sum writes it.
std::string Write_Manifest(const Manifest& manifest);

// True for a name that a list line can carry and the client would fetch: not refused by the
// client's name check, and without a comma, which ends a listed name.
bool Is_Publishable_Name(std::string_view name);

// `when` as "2027-01-19T00:00:00Z".
std::string Format_Utc_Time(int64_t when);

// Reads exactly the form Format_Utc_Time writes, for a real calendar time. Returns false,
// leaving `out` alone, for anything else.
bool Parse_Utc_Time(std::string_view text, int64_t& out);
