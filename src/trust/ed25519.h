// Ed25519 signatures and the BLAKE2b-512 prehash, through OpenSSL's libcrypto.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct evp_pkey_st;

using Ed25519_Public = std::array<uint8_t, 32>;
using Ed25519_Signature = std::array<uint8_t, 64>;
using Blake2b_Digest = std::array<uint8_t, 64>;

Blake2b_Digest Blake2b_512(std::string_view data);

// True when `signature` is `key`'s signature of `message`; false for any other signature and
// for a key that is no point of the curve.
bool Ed25519_Verify(const Ed25519_Public& key, std::string_view message,
                    const Ed25519_Signature& signature);

// The longest passphrase that From_Pem can open a key with: OpenSSL's PEM reader gives its
// passphrase callback room for this many bytes (PEM_BUFSIZE), whatever encrypted the key.
inline constexpr size_t PEM_PASSPHRASE_MAX = 1024;

// An Ed25519 secret key, for the publisher.
class Ed25519_Secret {
 public:
  Ed25519_Secret() = default;
  ~Ed25519_Secret();
  Ed25519_Secret(Ed25519_Secret&& other) noexcept;
  Ed25519_Secret& operator=(Ed25519_Secret&& other) noexcept;
  Ed25519_Secret(const Ed25519_Secret&) = delete;
  Ed25519_Secret& operator=(const Ed25519_Secret&) = delete;

  // A new key from the system's random source. Throws std::runtime_error when there is none.
  static Ed25519_Secret Generate();

  // Reads a PKCS#8 PEM key ("PRIVATE KEY", or "ENCRYPTED PRIVATE KEY" with `passphrase`).
  // Returns 0 and fills `out`; -1 with `error` saying why (a wrong passphrase, another kind of
  // key, no PEM key).
  static int From_Pem(std::string_view pem, std::string_view passphrase, Ed25519_Secret& out,
                      std::string& error);

  // True when `pem` is an encrypted PKCS#8 key, which needs a passphrase to be read.
  static bool Pem_Is_Encrypted(std::string_view pem);

  // The key as PKCS#8 PEM: plain when `passphrase` is empty, else encrypted with AES-256-CBC
  // under a key derived from `passphrase` by scrypt. Throws std::runtime_error on failure.
  std::string To_Pem(std::string_view passphrase) const;

  Ed25519_Public Public() const;
  Ed25519_Signature Sign(std::string_view message) const;

  bool Empty() const { return key_ == nullptr; }

 private:
  explicit Ed25519_Secret(evp_pkey_st* key) : key_(key) {}
  evp_pkey_st* key_ = nullptr;
};
