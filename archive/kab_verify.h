// SPDX-License-Identifier: MIT
/* Ed25519 signatures of KAB archives, the checking side: what the updater
 * and the client need, without any secret key handling (kab_sign.h).
 *
 * A signature is one entry of the archive's signature area: tag 0x45443235,
 * length 96, then the signer's 32-byte public key and the 64-byte
 * signature. The signed message is "KAB-ED25519-v1", one zero byte and the
 * SHA-512 digest of the whole file in which the 96 content bytes of every
 * such entry (this tag and this length) are zero; every other byte, tags,
 * lengths and count included, is hashed as it is. Entries with other tags
 * are left alone by every operation here.
 *
 * Archives are read through a descriptor with pread, so the caller's file
 * position never moves and the file is never held in memory whole.
 *
 * The interface is callable from C. */
#ifndef ARCHIVE_KAB_VERIFY_H_
#define ARCHIVE_KAB_VERIFY_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KAB_SIGNATURE_TAG 0x45443235u
#define KAB_SIGNATURE_ENTRY_LENGTH 96u
#define KAB_MAX_SIGNATURES 8u
#define KAB_PUBLIC_KEY_SIZE 32
#define KAB_SEED_SIZE 32
#define KAB_SIGNATURE_SIZE 64
#define KAB_SIGNED_MESSAGE_SIZE 79
/* Base64 text of a public key or seed, with padding and its NUL. */
#define KAB_KEY_TEXT_SIZE 45

/* One entry of the signature area. key and signature are filled only for
 * entries of the Ed25519 tag and length (is_ed25519 1). */
typedef struct KabSignatureEntry {
  uint32_t tag;
  uint32_t length;
  uint64_t content_offset; /* position of the entry's first content byte */
  int is_ed25519;
  unsigned char public_key[KAB_PUBLIC_KEY_SIZE];
  unsigned char signature[KAB_SIGNATURE_SIZE];
} KabSignatureEntry;

/* What a check of an archive's signatures found. */
typedef enum KabSignatureCheck {
  KAB_SIGNATURE_VALID = 0,   /* a trusted key made a valid signature */
  KAB_SIGNATURE_NONE,        /* no Ed25519 entry at all */
  KAB_SIGNATURE_UNKNOWN_KEY, /* entries, but none by a trusted key */
  KAB_SIGNATURE_BAD,         /* a trusted key's entry does not verify */
  KAB_SIGNATURE_DAMAGED,     /* the signature area cannot be walked */
  KAB_SIGNATURE_READ_ERROR,  /* the file could not be read */
} KabSignatureCheck;

/* Initialises the crypto library; safe to call more than once. 0 or -1. */
int kab_crypto_init(void);

/* Reads the signature area of the archive on `fd` into `entries` (room for
 * KAB_MAX_SIGNATURES) and sets `*count`. An archive without header area
 * (first item at offset 8) has no entries. 0, or -1 when the area is
 * damaged: a count above 8, an entry that runs past the index or the end
 * of the file, an entry of the Ed25519 tag with another length, or a read
 * failure. */
int kab_read_signature_entries(int fd, KabSignatureEntry* entries, uint32_t* count);

/* The 79-byte message that every Ed25519 entry of the archive on `fd`
 * signs, hashing the file as a stream. 0, or -1 when the signature area is
 * damaged or the file cannot be read. */
int kab_signed_message(int fd, unsigned char message[KAB_SIGNED_MESSAGE_SIZE]);

/* Checks the archive on `fd` against `trusted_count` trusted public keys:
 * KAB_SIGNATURE_VALID when at least one entry of a trusted key verifies.
 * With `signer` given, it is set to the index of that key (or -1). An
 * entry of a trusted key that does not verify only wins the answer
 * KAB_SIGNATURE_BAD when no other entry verifies. */
KabSignatureCheck kab_check_signatures(int fd, const unsigned char (*trusted)[KAB_PUBLIC_KEY_SIZE],
                                       size_t trusted_count, int* signer);

/* A short text for a check result ("no signature", "unknown key", ...). */
const char* kab_signature_check_text(KabSignatureCheck check);

/* Whether `signature` is a valid signature of `message` by `public_key`:
 * 1 or 0. */
int kab_signature_verifies(const unsigned char message[KAB_SIGNED_MESSAGE_SIZE],
                           const unsigned char public_key[KAB_PUBLIC_KEY_SIZE],
                           const unsigned char signature[KAB_SIGNATURE_SIZE]);

/* Standard base64 with padding of 32 bytes into `text` (KAB_KEY_TEXT_SIZE
 * bytes). */
void kab_key_to_base64(const unsigned char key[32], char text[KAB_KEY_TEXT_SIZE]);
/* Decodes the base64 text of a 32-byte key; blanks around it are ignored.
 * 0, or -1 when it is not exactly 32 bytes of standard base64. */
int kab_key_from_base64(const char* text, unsigned char key[32]);

#ifdef __cplusplus
}
#endif

#endif /* ARCHIVE_KAB_VERIFY_H_ */
