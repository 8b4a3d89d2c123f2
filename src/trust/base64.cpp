#include "trust/base64.h"

#include <openssl/evp.h>

namespace {

bool Is_Base64_Character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

std::string Base64_Encode(const uint8_t* data, size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int length =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<size_t>(length));
  return out;
}

bool Base64_Decode(std::string_view text, std::string& out) {
  // OpenSSL's block decoder skips blanks and takes padding for zero bytes, so the text is
  // held to the canonical form first and the padding taken off its answer.
  if (text.size() % 4 != 0) return false;
  size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  for (size_t i = 0; i < text.size() - padding; ++i) {
    if (!Is_Base64_Character(text[i])) return false;
  }
  out.assign(text.size() / 4 * 3, '\0');
  if (text.empty()) return true;
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size()));
  if (length < 0 || static_cast<size_t>(length) != out.size()) return false;
  out.resize(out.size() - padding);
  return true;
}
