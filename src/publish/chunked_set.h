// The chunk data of a signed location, beside its list, manifest and signature: the chunk
// store (chunks/), an index for every large file, and the chunk file kavrel32.chk with its
// signature kavrel32.chk.minisig, by the manifest's key, bound to the manifest's bytes. Clients
// that know nothing of it never ask for it: the set stays a complete plain set.
#pragma once

#include <cstdint>
#include <ctime>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "chunk/chunk_params.h"
#include "chunk/chunk_set.h"
#include "publish/secret_key_file.h"
#include "trust/manifest.h"
#include "trust/trust_check.h"

// Files of at least this size are cut into chunks. A smaller one is fetched whole in one
// request: what chunks could save of it is less than the index and the further requests cost
// in time, since at 100 Mbit/s a round trip of 50 ms is worth some 600 KB of transfer.
inline constexpr uint64_t CHUNK_THRESHOLD = 1024 * 1024;

// True for the names of the chunk data in a location's directory, which are not the set's
// files.
bool Is_Chunk_Data_Name(const std::string& name);

// Cuts every file of `manifest` of at least CHUNK_THRESHOLD bytes in `dir` with `params`,
// stores its new chunks and its index, checks those stored already, and makes them durable.
// Fills `set.files`; each file's chunks must give the SHA-256 its record has. Returns 0; 1
// after saying why on `err`.
int Store_Chunk_Data(const std::string& dir, const Manifest& manifest, const Chunk_Params& params,
                     Chunk_Set& set, std::ostream& out, std::ostream& err);

// Writes the chunk file of `set` bound to `manifest_bytes`, then its signature, each under a
// temporary name renamed into place. Returns 0; 1 after saying why.
int Write_Signed_Chunk_File(const std::string& dir, Chunk_Set& set, std::string_view manifest_bytes,
                            uint64_t version, const Publisher_Key& key, time_t now,
                            std::ostream& err);

// Removes the chunk file and its signature that an earlier build with chunks left, so that a
// build without chunks leaves none that names another manifest; the store stays for a later
// build. Returns 0; 1 after saying why.
int Remove_Chunk_File(const std::string& dir, std::ostream& out, std::ostream& err);

// For refresh: reads the chunk file of `dir`, which must be signed by `key` and bound to
// `manifest_bytes`, the manifest being refreshed. Returns 0 with `present` telling whether
// there is one and `set` filled; 1 after saying why.
int Read_Own_Chunk_File(const std::string& dir, const Publisher_Key& key,
                        std::string_view manifest_bytes, Chunk_Set& set, bool& present,
                        std::ostream& err);

// What verify found of the chunk data.
struct Chunk_Check {
  bool present = false;  // the location has a chunk file
  size_t files = 0;
  size_t chunks = 0;     // distinct chunks read and checked
};

// Every check a client makes of the chunk data of `dir`, whose manifest `manifest`
// (`manifest_bytes`, signed by `manifest_key`) was accepted: the chunk file's signature and
// records, and for each chunked file its index and every chunk, inflated, which together must
// be the file. Reports each failure on `err`. Returns 0 when all pass or there is no chunk
// file; else the code of the first failure: 13 for the chunk file, 1 for an object that is
// missing, 3 for one that cannot be read, 4 for one that is not what the chunk file says.
int Verify_Chunk_Data(const std::string& dir, const Trust_Config& config, Key_Id manifest_key,
                      const Manifest& manifest, std::string_view manifest_bytes,
                      Chunk_Check& check, std::ostream& err);
