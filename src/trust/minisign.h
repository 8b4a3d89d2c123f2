// minisign's public keys and detached signature files, checked and made with Ed25519.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "trust/ed25519.h"

// A key id: minisign's eight key-number bytes read as a little-endian number, so that its
// hex text is the one minisign prints.
using Key_Id = uint64_t;

// The largest signature file taken: every file minisign writes fits (an untrusted comment up
// to 1 KiB, a trusted comment up to 8 KiB).
inline constexpr size_t SIGNATURE_FILE_MAX = 12 * 1024;

struct Minisign_Public_Key {
  Key_Id key_id = 0;
  Ed25519_Public key{};
};

// A new random key id, as minisign makes them. Throws std::runtime_error when the system has
// no random source.
Key_Id New_Key_Id();

// The key id as minisign prints it: upper-case hex digits without leading zeros.
std::string Key_Id_Text(Key_Id id);

// Reads a key id given in hex: 1 to 16 significant digits of either letter case, leading
// zeros not counting. Returns false, leaving `out` alone, for anything else.
bool Parse_Key_Id(std::string_view text, Key_Id& out);

// Reads a comma-separated list of key ids, blanks around each allowed; an empty text is an
// empty list. Returns false, leaving `out` alone, when an item is empty or no key id.
bool Parse_Key_Id_List(std::string_view text, std::vector<Key_Id>& out);

// Reads a public key given as its base64 line alone or as minisign's two-line key file
// ("untrusted comment: ..." and the line), line ends LF or CR LF. Returns false, leaving
// `out` alone, for anything else, also for a key of another algorithm.
bool Parse_Public_Key(std::string_view text, Minisign_Public_Key& out);

// The base64 line of `key`, as the settings' Key1= takes it.
std::string Public_Key_Line(const Minisign_Public_Key& key);

// minisign's public key file for `key`.
std::string Public_Key_File(const Minisign_Public_Key& key);

enum class Signature_Kind {
  PREHASHED,  // "ED": the signature is over the BLAKE2b-512 of the file
  LEGACY,     // "Ed": the signature is over the file itself
};

struct Minisign_Signature {
  Signature_Kind kind = Signature_Kind::PREHASHED;
  Key_Id key_id = 0;
  Ed25519_Signature signature{};
  std::string trusted_comment;           // without its "trusted comment: " prefix
  Ed25519_Signature global_signature{};  // over `signature` followed by `trusted_comment`
};

// Reads a detached signature file: an untrusted comment line, the signature line, the trusted
// comment line, the global signature line; lines end in LF or CR LF, the last one may lack
// its end. Returns 0; -1 with `error` saying what is wrong, for a file over
// SIGNATURE_FILE_MAX bytes too.
int Parse_Signature_File(std::string_view bytes, Minisign_Signature& out, std::string& error);

// The signature file of `signature`, as minisign writes it.
std::string Format_Signature_File(const Minisign_Signature& signature,
                                  std::string_view untrusted_comment);

enum class Signature_Check {
  VALID,
  OTHER_KEY,              // made by a key of another id
  BAD_SIGNATURE,          // the signature of the message does not verify
  BAD_COMMENT_SIGNATURE,  // the global signature over the trusted comment does not verify
};

// Checks `signature` of `message` with `key`, the global signature too.
Signature_Check Verify_Signature(const Minisign_Public_Key& key,
                                 const Minisign_Signature& signature, std::string_view message);

// A prehashed signature of `message` by `key`, whose id is `key_id`, carrying
// `trusted_comment` (one line). Throws std::runtime_error when signing fails.
Minisign_Signature Sign_Message(const Ed25519_Secret& key, Key_Id key_id, std::string_view message,
                                std::string_view trusted_comment);
