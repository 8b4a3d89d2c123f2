#include "trust/ed25519.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>
#include <utility>

namespace {

struct Pkey_Free {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct Md_Ctx_Free {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct Bio_Free {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Pkey_Ptr = std::unique_ptr<EVP_PKEY, Pkey_Free>;
using Md_Ctx_Ptr = std::unique_ptr<EVP_MD_CTX, Md_Ctx_Free>;
using Bio_Ptr = std::unique_ptr<BIO, Bio_Free>;

// scrypt's cost as `openssl pkcs8 -scrypt` sets it: 16 MiB of memory, within OpenSSL's own
// limit for reading the key back.
constexpr uint64_t SCRYPT_N = 16384;
constexpr uint64_t SCRYPT_R = 8;
constexpr uint64_t SCRYPT_P = 1;

const EVP_MD* Blake2b_Method() {
  static EVP_MD* method = EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr);
  return method;
}

std::string Last_Openssl_Error(const char* what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return std::string(what) + ": " + text;
}

static_assert(PEM_PASSPHRASE_MAX == PEM_BUFSIZE);

// Hands the passphrase to OpenSSL's PEM reader.
int Passphrase_Callback(char* buffer, int size, int /*writing*/, void* user) {
  const auto* passphrase = static_cast<const std::string_view*>(user);
  if (passphrase->size() > static_cast<size_t>(size)) return -1;
  passphrase->copy(buffer, passphrase->size());
  return static_cast<int>(passphrase->size());
}

}  // namespace

Blake2b_Digest Blake2b_512(std::string_view data) {
  Blake2b_Digest digest{};
  Md_Ctx_Ptr context(EVP_MD_CTX_new());
  unsigned int length = 0;
  if (context == nullptr || Blake2b_Method() == nullptr ||
      EVP_DigestInit_ex2(context.get(), Blake2b_Method(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) {
    throw std::runtime_error(Last_Openssl_Error("BLAKE2b-512 is not available"));
  }
  return digest;
}

bool Ed25519_Verify(const Ed25519_Public& key, std::string_view message,
                    const Ed25519_Signature& signature) {
  Pkey_Ptr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  Md_Ctx_Ptr context(EVP_MD_CTX_new());
  const bool valid =
      pkey != nullptr && context != nullptr &&
      EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
      EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  // A refused signature leaves its reason queued; nobody asks for it.
  ERR_clear_error();
  return valid;
}

Ed25519_Secret::~Ed25519_Secret() { EVP_PKEY_free(key_); }

Ed25519_Secret::Ed25519_Secret(Ed25519_Secret&& other) noexcept
    : key_(std::exchange(other.key_, nullptr)) {}

Ed25519_Secret& Ed25519_Secret::operator=(Ed25519_Secret&& other) noexcept {
  std::swap(key_, other.key_);
  return *this;
}

Ed25519_Secret Ed25519_Secret::Generate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key == nullptr) throw std::runtime_error(Last_Openssl_Error("cannot generate a key"));
  return Ed25519_Secret(key);
}

bool Ed25519_Secret::Pem_Is_Encrypted(std::string_view pem) {
  return pem.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos;
}

int Ed25519_Secret::From_Pem(std::string_view pem, std::string_view passphrase, Ed25519_Secret& out,
                             std::string& error) {
  Bio_Ptr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (bio == nullptr) {
    error = Last_Openssl_Error("out of memory");
    return -1;
  }
  // With a callback of ours OpenSSL never asks at the terminal by itself.
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, Passphrase_Callback, &passphrase);
  if (key == nullptr) {
    error = Pem_Is_Encrypted(pem) ? "wrong passphrase, or the key is damaged"
                                  : Last_Openssl_Error("no readable private key");
    ERR_clear_error();
    return -1;
  }
  Pkey_Ptr owned(key);
  if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
    error = "not an Ed25519 key";
    return -1;
  }
  out = Ed25519_Secret(owned.release());
  return 0;
}

std::string Ed25519_Secret::To_Pem(std::string_view passphrase) const {
  Bio_Ptr bio(BIO_new(BIO_s_mem()));
  bool written = false;
  if (bio != nullptr && passphrase.empty()) {
    written =
        PEM_write_bio_PKCS8PrivateKey(bio.get(), key_, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  } else if (bio != nullptr) {
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key_);
    X509_ALGOR* algorithm =
        PKCS5_pbe2_set_scrypt(EVP_aes_256_cbc(), nullptr, 0, nullptr, SCRYPT_N, SCRYPT_R, SCRYPT_P);
    // Takes over `algorithm`, not `info`.
    X509_SIG* encrypted = info != nullptr && algorithm != nullptr
                              ? PKCS8_set0_pbe(passphrase.data(),
                                               static_cast<int>(passphrase.size()), info, algorithm)
                              : nullptr;
    if (encrypted == nullptr) X509_ALGOR_free(algorithm);
    written = encrypted != nullptr && PEM_write_bio_PKCS8(bio.get(), encrypted) == 1;
    X509_SIG_free(encrypted);
    PKCS8_PRIV_KEY_INFO_free(info);
  }
  if (!written) throw std::runtime_error(Last_Openssl_Error("cannot write the key"));
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

Ed25519_Public Ed25519_Secret::Public() const {
  Ed25519_Public key{};
  size_t length = key.size();
  if (EVP_PKEY_get_raw_public_key(key_, key.data(), &length) != 1 || length != key.size()) {
    throw std::runtime_error(Last_Openssl_Error("cannot read the public key"));
  }
  return key;
}

Ed25519_Signature Ed25519_Secret::Sign(std::string_view message) const {
  Ed25519_Signature signature{};
  size_t length = signature.size();
  Md_Ctx_Ptr context(EVP_MD_CTX_new());
  if (context == nullptr ||
      EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_) != 1 ||
      EVP_DigestSign(context.get(), signature.data(), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      length != signature.size()) {
    throw std::runtime_error(Last_Openssl_Error("cannot sign"));
  }
  return signature;
}
