// SPDX-License-Identifier: MIT
// Ed25519 signatures of archives, the signing side: seeds, keys, and
// signing an archive while it is written (libsodium).
#include "archive/kab_sign.h"

#include <sodium.h>
#include <unistd.h>

#include "archive/kab_writer_internal.h"

namespace {

// The format's seed and signature sizes must match the sizes libsodium's Ed25519 uses, or the
// build fails.
static_assert(crypto_sign_SEEDBYTES == KAB_SEED_SIZE);
static_assert(crypto_sign_BYTES == KAB_SIGNATURE_SIZE);

// Fills the reserved entries of the archive on `fd` with the signatures of
// `seeds`, in order.
bool FillSignatures(int fd, const unsigned char (*seeds)[KAB_SEED_SIZE], size_t seed_count) {
  KabSignatureEntry entries[KAB_MAX_SIGNATURES];
  uint32_t count = 0;
  unsigned char message[KAB_SIGNED_MESSAGE_SIZE];
  // The archive must have reserved exactly one entry per seed, and the message to sign is computed
  // from the written file.
  if (kab_read_signature_entries(fd, entries, &count) != 0 || count != seed_count ||
      kab_signed_message(fd, message) != 0) {
    return false;
  }
  for (size_t i = 0; i < seed_count; ++i) {
    unsigned char signature[crypto_sign_BYTES];
    if (kab_sign_message(seeds[i], message, signature) != 0) return false;
    // Each entry holds the public key first, so the signature goes right after it. pwrite leaves
    // the file offset where it was.
    const off_t at = static_cast<off_t>(entries[i].content_offset + KAB_PUBLIC_KEY_SIZE);
    if (pwrite(fd, signature, sizeof(signature), at) != static_cast<ssize_t>(sizeof(signature))) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" {

int kab_sign_message(const unsigned char seed[KAB_SEED_SIZE],
                     const unsigned char message[KAB_SIGNED_MESSAGE_SIZE],
                     unsigned char signature[KAB_SIGNATURE_SIZE]) {
  if (kab_crypto_init() != 0) return -1;
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
  // The key pair is derived from the seed on every call, and the secret key is wiped before
  // returning.
  crypto_sign_seed_keypair(public_key, secret_key, seed);
  int rv = crypto_sign_detached(signature, nullptr, message, KAB_SIGNED_MESSAGE_SIZE, secret_key);
  sodium_memzero(secret_key, sizeof(secret_key));
  return rv == 0 ? 0 : -1;
}

int kab_public_key_of_seed(const unsigned char seed[KAB_SEED_SIZE],
                           unsigned char public_key[KAB_PUBLIC_KEY_SIZE]) {
  if (kab_crypto_init() != 0) return -1;
  unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(public_key, secret_key, seed);
  sodium_memzero(secret_key, sizeof(secret_key));
  return 0;
}

int kab_new_seed(unsigned char seed[KAB_SEED_SIZE]) {
  if (kab_crypto_init() != 0) return -1;
  // randombytes_buf fills the new seed from libsodium's random source.
  randombytes_buf(seed, KAB_SEED_SIZE);
  return 0;
}

int kab_build_signed_items(const char* destination, int count, const KabBuildItem* items,
                           ProductInfo* info, const unsigned char (*seeds)[KAB_SEED_SIZE],
                           size_t seed_count) {
  // At most KAB_MAX_SIGNATURES seeds fit the fixed-size arrays here and in FillSignatures.
  if (seed_count > KAB_MAX_SIGNATURES || kab_crypto_init() != 0) return -1;
  unsigned char public_keys[KAB_MAX_SIGNATURES][KAB_PUBLIC_KEY_SIZE];
  // BuildArchive gets the public keys and a callback on the archive's descriptor. The callback
  // fills the reserved entries through FillSignatures, and with no seeds it succeeds at once.
  for (size_t i = 0; i < seed_count; ++i) kab_public_key_of_seed(seeds[i], public_keys[i]);
  return kab_internal::BuildArchive(
      destination, count, items, info, public_keys, seed_count,
      [&](int fd) { return seed_count == 0 || FillSignatures(fd, seeds, seed_count); });
}

}  // extern "C"
