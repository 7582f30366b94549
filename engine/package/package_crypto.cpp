// Hex, SHA-256 and Ed25519 on OpenSSL.
#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <vector>

#include "package.h"

namespace rix::updpkg {

namespace {

// Ties OpenSSL's own free function to the smart pointers below, so the early returns in Sign and
// Verify release the key and context.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Takes both letter cases and answers -1 for anything else; 'c' and 'C' both give 12.
int HexDigit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

template <size_t N>
std::optional<std::array<uint8_t, N>> ParseKey(std::string_view hex) {
  std::string bytes;
  // The size test comes before the copy, which would otherwise run past the array; N = 32 needs
  // exactly 64 hex digits.
  if (!FromHex(hex, bytes) || bytes.size() != N) return std::nullopt;
  std::array<uint8_t, N> key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

}  // namespace

std::string ToHex(const uint8_t* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    // High nibble first: 0x4f gives 4, then 15, so "4f". Digests are compared as strings
    // elsewhere, so the lower-case digits matter.
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

bool FromHex(std::string_view hex, std::string& out) {
  // An odd length leaves `out` untouched, while a bad digit further on leaves the bytes decoded so
  // far; use `out` only after true.
  if (hex.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = HexDigit(hex[i]);
    const int low = HexDigit(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    out += static_cast<char>(high * 16 + low);
  }
  return true;
}

struct Sha256::Impl {
  MdCtxPtr ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) { Reset(); }
// Defined here, where Impl is complete, because destroying impl_ needs the full type.
Sha256::~Sha256() = default;

void Sha256::Reset() { EVP_DigestInit_ex(impl_->ctx.get(), EVP_sha256(), nullptr); }

void Sha256::Update(const void* data, size_t size) {
  EVP_DigestUpdate(impl_->ctx.get(), data, size);
}

// Ends the running digest: call Reset before feeding this object again.
std::string Sha256::FinishHex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(impl_->ctx.get(), digest, &length);
  return ToHex(digest, length);
}

std::string Sha256File(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // An empty string means the file could not be opened; an empty file still gives a 64-digit
  // digest.
  if (!in) return {};
  Sha256 hash;
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read is usually short, so gcount, not the buffer size, says how much to hash.
    hash.Update(buffer.data(), static_cast<size_t>(in.gcount()));
  }
  return hash.FinishHex();
}

bool GenerateKeyPair(SecretKey& secret, PublicKey& pub) {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return false;
  size_t secretLength = secret.size();
  size_t publicLength = pub.size();
  // The lengths go in as capacities and come back as bytes written. On false the outputs may
  // already be partly filled.
  return EVP_PKEY_get_raw_private_key(key.get(), secret.data(), &secretLength) == 1 &&
         EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &publicLength) == 1 &&
         secretLength == secret.size() && publicLength == pub.size();
}

bool Sign(const SecretKey& secret, std::string_view message, std::string& signatureHex) {
  PkeyPtr key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret.data(), secret.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // No digest is named because Ed25519 hashes the message itself; it also takes the message in one
  // call, not in pieces.
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return false;
  unsigned char signature[64];
  size_t length = sizeof(signature);
  if (EVP_DigestSign(ctx.get(), signature, &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    return false;
  }
  // 64 bytes become 128 digits, the length ParseManifest demands. On failure `signatureHex` keeps
  // its old value.
  signatureHex = ToHex(signature, length);
  return true;
}

bool Verify(const PublicKey& pub, std::string_view message, std::string_view signatureHex) {
  std::string signature;
  if (!FromHex(signatureHex, signature) || signature.size() != 64) return false;
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return false;
  // Compared with 1 because OpenSSL can also return a negative error, which would count as true.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

std::optional<PublicKey> ParsePublicKey(std::string_view hex) { return ParseKey<32>(hex); }
std::optional<SecretKey> ParseSecretKey(std::string_view hex) { return ParseKey<32>(hex); }

}  // namespace rix::updpkg
