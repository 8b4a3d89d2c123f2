// A signed location in a directory: its list file, its manifest and the manifest's signature,
// built, refreshed and verified as a client would check them.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "chunk/chunk_params.h"
#include "publish/secret_key_file.h"
#include "trust/minisign.h"

// The validity a manifest gets when no --expires is given: room for three missed weekly
// refreshes before clients refuse it.
inline constexpr int64_t DEFAULT_VALIDITY_SECONDS = 30 * 24 * 3600;

struct Sign_Options {
  std::optional<uint64_t> version;  // else the old manifest's + 1, or 1
  int64_t expires = 0;              // Unix time
  time_t now = 0;                   // for the trusted comment's time stamp
  // The secret key and passphrase files given (empty: none): never published, whatever they
  // hold.
  std::string key_file;
  std::string passphrase_file;
  std::optional<Chunk_Params> chunks;  // build: cut the large files into chunks with these
};

// Reads an expiry as --expires takes it: a count of hours, days or weeks from `now` ("36h",
// "14d", "2w") or a UTC time ("2027-01-19T00:00:00Z") after `now`. Returns false, leaving
// `out` alone, for anything else.
bool Parse_Expiry(const std::string& text, time_t now, int64_t& out);

// Writes kavrel32.lst, kavrel32.man and kavrel32.man.minisig for every regular file of `dir`
// (its own three files and temporary files left by an interrupted run aside, each other file
// left out with a note), names in byte order, each file under a temporary name renamed into
// place, list before manifest before signature. Writes nothing and returns 1 when a name
// cannot be published, a file holds a secret key or is options.key_file or options.passphrase_file, the
// version would not rise above the old manifest's, or a file cannot be read; 0 when written.
// Says what it did on `out`, why it failed on `err`. With `options.chunks`, first stores the chunk
// data of the large files (publish/chunked_set.h) and last writes the chunk file and its
// signature; without, removes a chunk file an earlier build left.
int Build_Set(const std::string& dir, const Publisher_Key& key, const Sign_Options& options,
              std::ostream& out, std::ostream& err);

// Writes kavrel32.lst alone for every regular file of `dir`, chosen, checked and noted as
// Build_Set chooses them: an unsigned location. Writes nothing and returns 1 when Build_Set
// would refuse the files, or when `dir` holds a signed set (a manifest or its signature),
// which a new list would break for clients with keys; 0 when written.
int List_Set(const std::string& dir, std::ostream& out, std::ostream& err);

// Signs the manifest of `dir` again with a new version and expiry; the list and the records
// stay. The old manifest must verify with `key`, and the list and every listed file must
// still match it as a client checks them (each failure said on `err` in the client's words).
// A chunk file, when there is one, must be this key's for the old manifest, and is bound to the
// new one and signed again. Returns 0 or 1, as Build_Set.
int Refresh_Set(const std::string& dir, const Publisher_Key& key, const Sign_Options& options,
                std::ostream& out, std::ostream& err);

// Every check a client makes of `dir`, with `keys` configured and no remembered state: the
// signature, the manifest (expiry against `now` when `check_expiry`), the list file against
// the manifest, every listed entry against its record and every listed file's size, CRC-32 and
// SHA-256; the chunk data too when there is a chunk file (Verify_Chunk_Data). Reports each
// failure on `err`. Returns 0 when all pass, else the client's result code of the first
// failure: 13 or 14 for the signature, manifest, list or chunk file, 1 for a listed file or
// a chunk object that is missing, 3 for one that cannot be read, 4 for one that does not match.
int Verify_Set(const std::string& dir, const std::vector<Minisign_Public_Key>& keys,
               bool check_expiry, time_t now, std::ostream& out, std::ostream& err);
