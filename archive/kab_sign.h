// SPDX-License-Identifier: MIT
/* Ed25519 signatures of KAB archives, the signing side: seeds, keys and
 * signed archives (the signature layout is in kab_verify.h). Only the tools
 * that make releases use it; the updater never holds a secret key.
 *
 * The interface is callable from C. */
#ifndef ARCHIVE_KAB_SIGN_H_
#define ARCHIVE_KAB_SIGN_H_

#include <stddef.h>

// Beside this header both in the tree and installed (include/zav/).
#include "kab_verify.h"
#include "kab_write.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The Ed25519 signature of `message` by the key of `seed`. 0 or -1. */
int kab_sign_message(const unsigned char seed[KAB_SEED_SIZE],
                     const unsigned char message[KAB_SIGNED_MESSAGE_SIZE],
                     unsigned char signature[KAB_SIGNATURE_SIZE]);

/* The public key of an Ed25519 seed. 0 or -1. */
int kab_public_key_of_seed(const unsigned char seed[KAB_SEED_SIZE],
                           unsigned char public_key[KAB_PUBLIC_KEY_SIZE]);
/* A new random seed. 0 or -1. */
int kab_new_seed(unsigned char seed[KAB_SEED_SIZE]);

/* kab_build_items with `seed_count` (0..8) Ed25519 signatures: the entries
 * are reserved in the header, the file is hashed once it is complete, and
 * each seed's signature is written into its entry before the archive is
 * renamed into place. 0, or -1 with `destination` untouched. */
int kab_build_signed_items(const char* destination, int count, const KabBuildItem* items,
                           ProductInfo* info, const unsigned char (*seeds)[KAB_SEED_SIZE],
                           size_t seed_count);

#ifdef __cplusplus
}
#endif

#endif /* ARCHIVE_KAB_SIGN_H_ */
