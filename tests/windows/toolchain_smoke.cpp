// Checks that the cross-built libraries work inside a Windows program: transfers through
// libcurl with OpenSSL and nghttp2, zstd, libdeflate's and zlib's CRC-32, libcrypto's digests
// and signatures. tests/windows/test_toolchain.py runs each command under Wine against
// loopback servers. Each command prints what it found and exits 0 only when it all held.
#include <curl/curl.h>
#include <libdeflate.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <windows.h>
#include <wincrypt.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

size_t Append_Body(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

// get URL [--cainfo FILE] [--native-ca] [--pin PINS]
int Get(int argc, char** argv) {
  if (argc < 1) return 2;
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return 1;
  std::string body;
  curl_easy_setopt(easy, CURLOPT_URL, argv[0]);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Append_Body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 30L);
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "--cainfo" && i + 1 < argc) {
      curl_easy_setopt(easy, CURLOPT_CAINFO, argv[++i]);
    } else if (option == "--native-ca") {
      curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    } else if (option == "--pin" && i + 1 < argc) {
      curl_easy_setopt(easy, CURLOPT_PINNEDPUBLICKEY, argv[++i]);
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  const CURLcode code = curl_easy_perform(easy);
  long status = 0;
  long version = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
  curl_easy_cleanup(easy);
  const char* http = version == CURL_HTTP_VERSION_2_0   ? "2"
                     : version == CURL_HTTP_VERSION_1_1 ? "1.1"
                                                        : "other";
  std::printf("code=%d status=%ld http=%s body=%s\n", static_cast<int>(code), status, http,
              body.c_str());
  if (code != CURLE_OK) std::fprintf(stderr, "%s\n", curl_easy_strerror(code));
  return code == CURLE_OK ? 0 : 1;
}

// add-root FILE: puts a PEM certificate into the machine's "ROOT" store, where
// CURLSSLOPT_NATIVE_CA finds it.
int Add_Root(int argc, char** argv) {
  if (argc < 1) return 2;
  std::ifstream in(argv[0], std::ios::binary);
  const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  DWORD size = 0;
  if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                            nullptr))
    return 1;
  std::vector<BYTE> der(size);
  if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size,
                            nullptr, nullptr))
    return 1;
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0,
                                   CERT_SYSTEM_STORE_LOCAL_MACHINE, "ROOT");
  if (store == nullptr) return 1;
  const BOOL added = CertAddEncodedCertificateToStore(
      store, X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  CertCloseStore(store, 0);
  std::printf("added=%d\n", added ? 1 : 0);
  return added ? 0 : 1;
}

std::vector<unsigned char> Sample(size_t size) {
  // Half repetitive text, half noise: compressible, but not trivially.
  std::vector<unsigned char> data(size);
  std::mt19937 random(18);
  for (size_t i = 0; i < size; ++i) {
    data[i] = (i / 4096) % 2 == 0 ? static_cast<unsigned char>("norvane "[i % 8])
                                  : static_cast<unsigned char>(random());
  }
  return data;
}

// zstd: a round trip on one thread and on two workers.
int Zstd() {
  const std::vector<unsigned char> data = Sample(4 << 20);
  for (int workers : {0, 2}) {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    std::vector<unsigned char> packed(ZSTD_compressBound(data.size()));
    size_t result = ZSTD_CCtx_setParameter(context, ZSTD_c_nbWorkers, workers);
    if (ZSTD_isError(result)) {
      std::printf("workers=%d: %s\n", workers, ZSTD_getErrorName(result));
      return 1;
    }
    result = ZSTD_compress2(context, packed.data(), packed.size(), data.data(), data.size());
    ZSTD_freeCCtx(context);
    if (ZSTD_isError(result)) return 1;
    packed.resize(result);
    std::vector<unsigned char> unpacked(data.size());
    result = ZSTD_decompress(unpacked.data(), unpacked.size(), packed.data(), packed.size());
    const bool same = !ZSTD_isError(result) && result == data.size() && unpacked == data;
    std::printf("zstd workers=%d %zu -> %zu %s\n", workers, data.size(), packed.size(),
                same ? "same" : "DIFFERENT");
    if (!same || packed.size() >= data.size()) return 1;
  }
  return 0;
}

// crc32: libdeflate's CRC-32 of the standard check input, and libdeflate against zlib, whole
// and joined from two parts as the program joins them.
int Crc32() {
  const char check[] = "123456789";
  const uint32_t value = libdeflate_crc32(0, check, std::strlen(check));
  const std::vector<unsigned char> data = Sample(1 << 20);
  const size_t half = data.size() / 3;
  const uint32_t whole = libdeflate_crc32(0, data.data(), data.size());
  const uLong by_zlib = crc32(0, data.data(), static_cast<uInt>(data.size()));
  const uint32_t first = libdeflate_crc32(0, data.data(), half);
  const uint32_t second = libdeflate_crc32(0, data.data() + half, data.size() - half);
  const uLong joined = crc32_combine(first, second, static_cast<z_off_t>(data.size() - half));
  std::printf("check=%08x whole=%08x zlib=%08lx joined=%08lx\n", value, whole, by_zlib, joined);
  return value == 0xCBF43926u && whole == by_zlib && whole == joined ? 0 : 1;
}

// crypto: SHA-256 of "abc", and an Ed25519 signature that verifies, and fails once changed.
int Crypto() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest("abc", 3, digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key == nullptr) return 1;
  const unsigned char message[] = "an update set";
  unsigned char signature[64];
  size_t signature_size = sizeof signature;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  bool signed_ok = EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key) == 1 &&
                   EVP_DigestSign(context, signature, &signature_size, message,
                                  sizeof message) == 1;
  auto verifies = [&]() {
    EVP_MD_CTX_reset(context);
    return EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1 &&
           EVP_DigestVerify(context, signature, signature_size, message, sizeof message) == 1;
  };
  const bool good = signed_ok && verifies();
  signature[10] ^= 1;
  const bool changed_refused = !verifies();
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  std::printf("sha256=%s ed25519=%d changed_refused=%d\n", hex.c_str(), good ? 1 : 0,
              changed_refused ? 1 : 0);
  return good && changed_refused ? 0 : 1;
}

// version: what the libraries were built with.
int Version() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  std::printf("curl=%s ssl=%s\n", info->version, info->ssl_version);
  if (info->feature_names != nullptr) {
    std::printf("features=");
    for (const char* const* name = info->feature_names; *name != nullptr; ++name)
      std::printf("%s ", *name);
    std::printf("\n");
  }
  std::printf("protocols=");
  for (const char* const* name = info->protocols; *name != nullptr; ++name)
    std::printf("%s ", *name);
  std::printf("\n%s\n", OpenSSL_version(OPENSSL_DIR));
  std::printf("zstd=%s deflate=%s zlib=%s\n", ZSTD_versionString(), LIBDEFLATE_VERSION_STRING,
              zlibVersion());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: toolchain_smoke get|add-root|zstd|crc32|crypto|version ...\n");
    return 2;
  }
  const std::string_view command = argv[1];
  if (command == "zstd") return Zstd();
  if (command == "crc32") return Crc32();
  if (command == "crypto") return Crypto();
  if (command == "version") return Version();
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 1;
  int result = 2;
  if (command == "get") result = Get(argc - 2, argv + 2);
  if (command == "add-root") result = Add_Root(argc - 2, argv + 2);
  curl_global_cleanup();
  return result;
}
