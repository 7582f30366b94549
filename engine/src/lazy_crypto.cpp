// The OpenSSL functions of the package code, bound at their first use: the
// engine is loaded for the manager's whole life, but libcrypto is needed only
// while a package is verified. Each function has OpenSSL's own name and
// signature and forwards to the export of that name in "libcrypto.so.3"
// (loaded once, never unloaded); compiled with hidden visibility, so these
// names never interpose OpenSSL's. Without libcrypto every call fails as
// OpenSSL reports a failure (null or 0), so verification fails.
#include <openssl/evp.h>

#include <cstdarg>
#include <cstring>

#include "rix/platform/dynlib.h"

namespace {

void* Entry(const char* name) {
  static const rix::platform::LibraryHandle library =
      rix::platform::LoadDynamicLibrary("libcrypto.so.3");
  return library != nullptr ? rix::platform::FindLibrarySymbol(library, name) : nullptr;
}

}  // namespace

// `ret name(params)` forwarding `args`, `fail` when the entry is missing.
#define RIX_LAZY(ret, name, params, args, fail)                                  \
  ret name params {                                                              \
    static const auto entry = reinterpret_cast<decltype(&::name)>(Entry(#name)); \
    return entry != nullptr ? entry args : fail;                                 \
  }

extern "C" {

RIX_LAZY(EVP_MD_CTX*, EVP_MD_CTX_new, (void), (), nullptr)
RIX_LAZY(const EVP_MD*, EVP_sha256, (void), (), nullptr)
RIX_LAZY(int, EVP_DigestInit_ex, (EVP_MD_CTX * ctx, const EVP_MD* type, ENGINE* impl),
         (ctx, type, impl), 0)
RIX_LAZY(int, EVP_DigestUpdate, (EVP_MD_CTX * ctx, const void* data, size_t count),
         (ctx, data, count), 0)
RIX_LAZY(int, EVP_DigestFinal_ex, (EVP_MD_CTX * ctx, unsigned char* md, unsigned int* size),
         (ctx, md, size), 0)
RIX_LAZY(EVP_PKEY*, EVP_PKEY_new_raw_private_key,
         (int type, ENGINE* e, const unsigned char* key, size_t length), (type, e, key, length),
         nullptr)
RIX_LAZY(EVP_PKEY*, EVP_PKEY_new_raw_public_key,
         (int type, ENGINE* e, const unsigned char* key, size_t length), (type, e, key, length),
         nullptr)
RIX_LAZY(int, EVP_PKEY_get_raw_private_key,
         (const EVP_PKEY* key, unsigned char* out, size_t* length), (key, out, length), 0)
RIX_LAZY(int, EVP_PKEY_get_raw_public_key,
         (const EVP_PKEY* key, unsigned char* out, size_t* length), (key, out, length), 0)
RIX_LAZY(int, EVP_DigestSignInit,
         (EVP_MD_CTX * ctx, EVP_PKEY_CTX** pctx, const EVP_MD* type, ENGINE* e, EVP_PKEY* key),
         (ctx, pctx, type, e, key), 0)
RIX_LAZY(int, EVP_DigestSign,
         (EVP_MD_CTX * ctx, unsigned char* sig, size_t* siglen, const unsigned char* tbs,
          size_t tbslen),
         (ctx, sig, siglen, tbs, tbslen), 0)
RIX_LAZY(int, EVP_DigestVerifyInit,
         (EVP_MD_CTX * ctx, EVP_PKEY_CTX** pctx, const EVP_MD* type, ENGINE* e, EVP_PKEY* key),
         (ctx, pctx, type, e, key), 0)
RIX_LAZY(int, EVP_DigestVerify,
         (EVP_MD_CTX * ctx, const unsigned char* sig, size_t siglen, const unsigned char* tbs,
          size_t tbslen),
         (ctx, sig, siglen, tbs, tbslen), 0)

void EVP_MD_CTX_free(EVP_MD_CTX* ctx) {
  static const auto entry =
      reinterpret_cast<decltype(&::EVP_MD_CTX_free)>(Entry("EVP_MD_CTX_free"));
  if (entry != nullptr) entry(ctx);
}

void EVP_PKEY_free(EVP_PKEY* key) {
  static const auto entry = reinterpret_cast<decltype(&::EVP_PKEY_free)>(Entry("EVP_PKEY_free"));
  if (entry != nullptr) entry(key);
}

// Only key types made without parameters are forwarded (the package code asks
// for "ED25519"); any other type would need arguments this form cannot pass on.
EVP_PKEY* EVP_PKEY_Q_keygen(OSSL_LIB_CTX* libctx, const char* propq, const char* type, ...) {
  static const auto entry =
      reinterpret_cast<decltype(&::EVP_PKEY_Q_keygen)>(Entry("EVP_PKEY_Q_keygen"));
  if (entry == nullptr || type == nullptr) return nullptr;
  for (const char* plain : {"ED25519", "ED448", "X25519", "X448"}) {
    if (std::strcmp(type, plain) == 0) return entry(libctx, propq, type);
  }
  return nullptr;
}

}  // extern "C"
