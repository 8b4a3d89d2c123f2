/*
 * Converts minisign keys, key ids and signature files between text and structs, and makes and
 * checks the signatures they carry. Keys and signatures share one binary layout inside their
 * base64: two algorithm letters, eight key number bytes, then the key or signature. Sign_Message
 * and Verify_Signature mirror each other: one signature covers the message or its BLAKE2b-512
 * digest, and a second covers the first signature joined to the trusted comment. Parsing checks
 * form alone, so a parsed signature proves nothing until Verify_Signature returns VALID.
 */
#include "trust/minisign.h"

#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>

#include "trust/base64.h"

namespace {

constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment: ";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";
constexpr std::string_view KEY_ALGORITHM = "Ed";
// Differs from the legacy mark only in the case of its second letter, so these must be compared
// exactly.
constexpr std::string_view PREHASHED_ALGORITHM = "ED";
constexpr std::string_view LEGACY_ALGORITHM = "Ed";
constexpr size_t KEY_NUMBER_SIZE = 8;
// 42 bytes for a key and 74 for a signature. The parsers require these sizes exactly before they
// read at fixed offsets.
constexpr size_t PUBLIC_KEY_BYTES = 2 + KEY_NUMBER_SIZE + 32;
constexpr size_t SIGNATURE_BYTES = 2 + KEY_NUMBER_SIZE + 64;

// Walks from the last byte to the first, so byte 0 ends up lowest: 01 02 and six zero bytes give
// 0x0201. The cast to uint8_t keeps a byte of 0x80 or more from being sign-extended over the bits
// already gathered. `bytes` must hold eight bytes.
Key_Id Read_Key_Number(const char* bytes) {
  Key_Id id = 0;
  for (size_t i = KEY_NUMBER_SIZE; i-- > 0;) id = id << 8 | static_cast<uint8_t>(bytes[i]);
  return id;
}

// The inverse of Read_Key_Number, lowest byte first whatever the machine's byte order.
void Write_Key_Number(Key_Id id, std::string& out) {
  for (size_t i = 0; i < KEY_NUMBER_SIZE; ++i) out += static_cast<char>(id >> (8 * i) & 0xFF);
}

// Splits `text` at its line feeds, each line without a carriage return before its feed. A
// last line without a feed counts; nothing after the last feed is no line.
std::vector<std::string_view> Split_Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    // Without a feed `end` is npos, and substr then takes all that is left.
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool Starts_With(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::string_view Without_Blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Covering the signature bytes as well ties the comment to this one signature, so it cannot be
// moved to another. `signature` and `trusted_comment` must both be set before the call.
std::string Signed_Comment(const Minisign_Signature& signature) {
  std::string message(reinterpret_cast<const char*>(signature.signature.data()),
                      signature.signature.size());
  return message + signature.trusted_comment;
}

// The letters follow `kind`, from which a reader learns whether to hash the message before
// checking.
std::string Signature_Line(const Minisign_Signature& signature) {
  std::string bytes(signature.kind == Signature_Kind::PREHASHED ? PREHASHED_ALGORITHM
                                                                : LEGACY_ALGORITHM);
  Write_Key_Number(signature.key_id, bytes);
  bytes.append(reinterpret_cast<const char*>(signature.signature.data()),
               signature.signature.size());
  return Base64_Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace

Key_Id New_Key_Id() {
  unsigned char bytes[KEY_NUMBER_SIZE];
  // RAND_bytes reports success only by 1; with any other result the buffer must not be used.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random source");
  return Read_Key_Number(reinterpret_cast<const char*>(bytes));
}

std::string Key_Id_Text(Key_Id id) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  // Digits come out lowest first and are put in front: 0x1F gives F, then 1F. The loop runs at
  // least once so that id 0 reads 0 and not an empty text.
  do {
    text.insert(text.begin(), digits[id & 0x0F]);
    id >>= 4;
  } while (id != 0);
  return text;
}

bool Parse_Key_Id(std::string_view text, Key_Id& out) {
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  // Zeros were stripped down to the last character, so 000 still reads as 0. The limit of 16
  // remaining digits is 64 bits, so the shifts below lose nothing.
  if (text.empty() || text.size() > 16) return false;
  Key_Id id = 0;
  for (char c : text) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return false;
    id = id << 4 | static_cast<Key_Id>(digit);
  }
  out = id;
  return true;
}

// Order and duplicates are kept. "A1, B2" gives 0xA1 and 0xB2.
bool Parse_Key_Id_List(std::string_view text, std::vector<Key_Id>& out) {
  std::vector<Key_Id> ids;
  if (!Without_Blanks(text).empty()) {
    for (;;) {
      const size_t comma = text.find(',');
      Key_Id id = 0;
      // After a trailing comma the rest is empty, which Parse_Key_Id refuses, so "A1," fails as a
      // whole.
      if (!Parse_Key_Id(Without_Blanks(text.substr(0, comma)), id)) return false;
      ids.push_back(id);
      if (comma == std::string_view::npos) break;
      text.remove_prefix(comma + 1);
    }
  }
  out = std::move(ids);
  return true;
}

bool Parse_Public_Key(std::string_view text, Minisign_Public_Key& out) {
  std::vector<std::string_view> lines = Split_Lines(text);
  while (!lines.empty() && Without_Blanks(lines.back()).empty()) lines.pop_back();
  // Matched without the blank after the colon, so an empty comment whose blank was lost still
  // passes; Parse_Signature_File is stricter.
  if (lines.size() == 2 && Starts_With(lines[0], "untrusted comment:")) {
    lines.erase(lines.begin());
  }
  // Anything beyond the optional comment must be a single line. A blank line before the key is
  // therefore refused, while blank lines after it were dropped above.
  if (lines.size() != 1) return false;
  std::string bytes;
  if (!Base64_Decode(Without_Blanks(lines[0]), bytes) || bytes.size() != PUBLIC_KEY_BYTES ||
      !Starts_With(bytes, KEY_ALGORITHM)) {
    return false;
  }
  // All checks are done, so `out` is never left half filled.
  out.key_id = Read_Key_Number(bytes.data() + 2);
  std::memcpy(out.key.data(), bytes.data() + 2 + KEY_NUMBER_SIZE, out.key.size());
  return true;
}

std::string Public_Key_Line(const Minisign_Public_Key& key) {
  std::string bytes(KEY_ALGORITHM);
  Write_Key_Number(key.key_id, bytes);
  bytes.append(reinterpret_cast<const char*>(key.key.data()), key.key.size());
  return Base64_Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::string Public_Key_File(const Minisign_Public_Key& key) {
  return std::string(UNTRUSTED_PREFIX) + "minisign public key " + Key_Id_Text(key.key_id) + "\n" +
         Public_Key_Line(key) + "\n";
}

int Parse_Signature_File(std::string_view bytes, Minisign_Signature& out, std::string& error) {
  // Checked before any splitting or decoding, which bounds the work done for an oversized input.
  if (bytes.size() > SIGNATURE_FILE_MAX) {
    error = "larger than " + std::to_string(SIGNATURE_FILE_MAX) + " bytes";
    return -1;
  }
  const std::vector<std::string_view> lines = Split_Lines(bytes);
  // A blank line after the fourth makes five and is refused.
  if (lines.size() != 4) {
    error = std::to_string(lines.size()) + " lines instead of 4";
    return -1;
  }
  if (!Starts_With(lines[0], UNTRUSTED_PREFIX)) {
    error = "the first line is no untrusted comment";
    return -1;
  }
  std::string signature_bytes;
  if (!Base64_Decode(lines[1], signature_bytes) || signature_bytes.size() != SIGNATURE_BYTES) {
    error = "the second line is no signature";
    return -1;
  }
  Minisign_Signature signature;
  // A view into `signature_bytes`, which must stay unchanged while it is used.
  const std::string_view algorithm = std::string_view(signature_bytes).substr(0, 2);
  if (algorithm == PREHASHED_ALGORITHM) {
    signature.kind = Signature_Kind::PREHASHED;
  } else if (algorithm == LEGACY_ALGORITHM) {
    signature.kind = Signature_Kind::LEGACY;
  } else {
    error = "unknown signature algorithm";
    return -1;
  }
  signature.key_id = Read_Key_Number(signature_bytes.data() + 2);
  std::memcpy(signature.signature.data(), signature_bytes.data() + 2 + KEY_NUMBER_SIZE,
              signature.signature.size());
  if (!Starts_With(lines[2], TRUSTED_PREFIX)) {
    error = "the third line is no trusted comment";
    return -1;
  }
  // Kept byte for byte, blanks at its end included, because the global signature covers exactly
  // these bytes.
  signature.trusted_comment = std::string(lines[2].substr(TRUSTED_PREFIX.size()));
  std::string global_bytes;
  // This line is the bare 64 bytes, with no algorithm letters or key number before them.
  if (!Base64_Decode(lines[3], global_bytes) ||
      global_bytes.size() != signature.global_signature.size()) {
    error = "the fourth line is no signature of the trusted comment";
    return -1;
  }
  std::memcpy(signature.global_signature.data(), global_bytes.data(), global_bytes.size());
  out = std::move(signature);
  return 0;
}

// Neither comment may contain a line feed: it would add a line, and Parse_Signature_File takes
// exactly four.
std::string Format_Signature_File(const Minisign_Signature& signature,
                                  std::string_view untrusted_comment) {
  return std::string(UNTRUSTED_PREFIX) + std::string(untrusted_comment) + "\n" +
         Signature_Line(signature) + "\n" + std::string(TRUSTED_PREFIX) +
         signature.trusted_comment + "\n" +
         Base64_Encode(signature.global_signature.data(), signature.global_signature.size()) + "\n";
}

Signature_Check Verify_Signature(const Minisign_Public_Key& key,
                                 const Minisign_Signature& signature, std::string_view message) {
  // The id only picks the key; whether that key made the signature is settled by the checks below.
  if (signature.key_id != key.key_id) return Signature_Check::OTHER_KEY;
  bool valid = false;
  if (signature.kind == Signature_Kind::PREHASHED) {
    const Blake2b_Digest digest = Blake2b_512(message);
    valid = Ed25519_Verify(
        key.key, std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()),
        signature.signature);
  } else {
    // A legacy signature covers the message itself, so the whole of it goes to Ed25519_Verify
    // unhashed.
    valid = Ed25519_Verify(key.key, message, signature.signature);
  }
  if (!valid) return Signature_Check::BAD_SIGNATURE;
  if (!Ed25519_Verify(key.key, Signed_Comment(signature), signature.global_signature)) {
    return Signature_Check::BAD_COMMENT_SIGNATURE;
  }
  return Signature_Check::VALID;
}

Minisign_Signature Sign_Message(const Ed25519_Secret& key, Key_Id key_id, std::string_view message,
                                std::string_view trusted_comment) {
  Minisign_Signature signature;
  signature.kind = Signature_Kind::PREHASHED;
  signature.key_id = key_id;
  const Blake2b_Digest digest = Blake2b_512(message);
  signature.signature =
      key.Sign(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  // Must come after `signature` is set and before the second Sign, since Signed_Comment reads both
  // fields.
  signature.trusted_comment = std::string(trusted_comment);
  signature.global_signature = key.Sign(Signed_Comment(signature));
  return signature;
}
