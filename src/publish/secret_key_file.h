// The publisher's secret key file and the passphrase that may protect it.
//
// The file is a line naming the key id, then the Ed25519 key as PKCS#8 PEM, encrypted (scrypt
// and AES-256-CBC) when it has a passphrase; `openssl pkey` reads the PEM part too:
//
//   norvane-publish secret key 278E250A538416BF
//   -----BEGIN ENCRYPTED PRIVATE KEY-----
//   ...
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "trust/ed25519.h"
#include "trust/minisign.h"

struct Publisher_Key {
  Ed25519_Secret secret;
  Key_Id key_id = 0;

  Minisign_Public_Key Public() const { return {key_id, secret.Public()}; }
};

// Where a passphrase comes from: the first line of `file` when it is set, else the terminal,
// asked with `prompt` (twice, and both must agree, when `confirm`).
struct Passphrase_Source {
  std::string file;
  bool confirm = false;
};

// Gets the passphrase. Returns 0; -1 with `error` saying why (no file, an empty passphrase,
// one longer than PEM_PASSPHRASE_MAX, which no key can be opened with, no terminal to ask at,
// two answers that differ).
int Get_Passphrase(const Passphrase_Source& source, std::string& passphrase, std::string& error);

// Writes `key` to `path`, mode 0600, in one step; encrypted unless `passphrase` is empty.
// Throws Local_File_Error when the file cannot be written.
void Write_Secret_Key_File(const std::string& path, const Publisher_Key& key,
                           const std::string& passphrase);

// Reads the key at `path`, getting a passphrase from `source` only when the key has one.
// Returns 0; -1 with `error` naming the file and why.
int Read_Secret_Key_File(const std::string& path, const Passphrase_Source& source,
                         Publisher_Key& key, std::string& error);

// The most of a file that Is_Secret_Key_Text needs to see: as much as a secret key file of this
// tool may hold, and far more than a minisign or PEM key.
inline constexpr size_t SECRET_KEY_SCAN_MAX = 64 * 1024;

// True when `head`, the start of a file, holds a secret key: this tool's secret key file, a PEM
// private key block of any kind (PKCS#8 plain or encrypted, RSA, EC, OpenSSH ...), or a
// minisign secret key file. What a signed location must never publish, whatever its name.
bool Is_Secret_Key_Text(std::string_view head);
