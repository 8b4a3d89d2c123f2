// The chunk file of a signed set, kavrel32.chk, signed like the manifest as kavrel32.chk.minisig
// by the same key. It binds the chunk data to one manifest and names the index of every chunked
// file. Text, one record a line, each ended by a line feed:
//
//   norvane-chunks 1
//   manifest 1873 <sha256 hex> kavrel32.man
//   index 24014 <index sha256 hex> 67108864 <file sha256 hex> daily.vdb
//
// The manifest record gives the size and SHA-256 of the manifest's bytes. Each index record
// gives the size and SHA-256 of the file's index (at Index_Object_Path of that SHA-256) and the
// size and SHA-256 of the file itself, then its name, the rest of the line. Index records are
// in byte order of their names, one per name. Numbers are decimal without leading zeros, SHA-256
// 64 lower-case hex digits, fields separated by one blank. A client that does not know this
// file never asks for it, so the set stays what it was for clients without chunks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "localfs/sha256.h"
#include "trust/manifest.h"
#include "trust/trust_check.h"

inline constexpr const char* Chunk_Set_File_Name = "kavrel32.chk";
inline constexpr const char* Chunk_Set_Signature_File_Name = "kavrel32.chk.minisig";

// The largest chunk file taken: far more records than any set has files.
inline constexpr uint64_t CHUNK_SET_FILE_MAX = 64ull * 1024 * 1024;

// One chunked file: its index and what the file itself is.
struct Indexed_File {
  std::string name;
  uint64_t size = 0;
  Sha256_Digest sha256;
  uint64_t index_size = 0;
  Sha256_Digest index_sha256;
};

struct Chunk_Set {
  uint64_t manifest_size = 0;
  Sha256_Digest manifest_sha256;
  std::vector<Indexed_File> files;  // in byte order of their names

  // The record named `name`; null when there is none.
  const Indexed_File* Find(std::string_view name) const;
};

// Reads a chunk file. Returns 0 with `out` filled; -1 with `error` naming the first fault and
// its line ("line 2: bad manifest record"): a missing or other first line, a missing manifest
// record, an unknown record, a field that is empty or not canonical, an index size that no
// index can have, a name the manifest could not carry, names out of order or twice, an empty
// line, a line not ended by a line feed, a file over CHUNK_SET_FILE_MAX bytes.
int Parse_Chunk_Set(std::string_view bytes, Chunk_Set& out, std::string& error);

// The text of `set`, records in the order of `files`.
std::string Write_Chunk_Set(const Chunk_Set& set);

// Judges the chunk file of a location whose manifest (`manifest`, of `manifest_size` bytes
// with the SHA-256 `manifest_sha256`) was accepted as signed by `manifest_key`. The signature
// is checked first, and only by a configured key of that same id; then the file is parsed and
// held against the manifest: its manifest record must name exactly these manifest bytes, and
// each index record a file the manifest lists with the same size and SHA-256. Accepted: fills
// `out`. Refused: TRUST_REFUSED with its line; a client then fetches every file whole, which
// the manifest alone lets it check.
Trust_Verdict Accept_Chunk_Set(const Trust_Config& config, Key_Id manifest_key,
                               const Manifest& manifest, uint64_t manifest_size,
                               const Sha256_Digest& manifest_sha256,
                               std::string_view signature_file, std::string_view bytes,
                               Chunk_Set& out);

struct Chunk_Index;

// Reads the index of `file` as fetched: its size and SHA-256 are held against the record before
// a byte of it is parsed, then the file size and SHA-256 it names against the record's. Returns
// 0 with `out` filled; -1 with `error` saying what is wrong.
int Read_Chunk_Index(std::string_view bytes, const Indexed_File& file, Chunk_Index& out,
                     std::string& error);
