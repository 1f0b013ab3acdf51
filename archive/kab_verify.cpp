// SPDX-License-Identifier: MIT
// Ed25519 signatures of archives, the checking side: the signature area,
// the signed message and checking against trusted keys (libsodium).
#include "archive/kab_verify.h"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/big_endian.h"

namespace {

// The signed message is this prefix with its terminating NUL (15 bytes) followed by the 64-byte
// SHA-512 digest, giving the 79 bytes the asserts below hold the header's sizes to.
constexpr char kMessagePrefix[] = "KAB-ED25519-v1";  // 14 bytes, then its NUL
constexpr size_t kMessagePrefixSize = sizeof(kMessagePrefix);
static_assert(kMessagePrefixSize + crypto_hash_sha512_BYTES == KAB_SIGNED_MESSAGE_SIZE);
static_assert(crypto_sign_PUBLICKEYBYTES == KAB_PUBLIC_KEY_SIZE);
static_assert(crypto_sign_BYTES == KAB_SIGNATURE_SIZE);

// When the index's first entry puts its data at offset 8, nothing sits between the 8-byte start
// and the data, so there is no header area to hold signatures.
constexpr uint64_t kHeaderFreeDataOffset = 8;  // first item right after the index offset
// The count follows the 16 bytes of magic, index offset and 64-bit archive size; the first entry
// then starts at 20.
constexpr uint64_t kSignatureCountOffset = 16;
constexpr uint64_t kEntryHeaderSize = 8;
// The file is hashed in 64 KiB pieces, so memory use does not grow with the archive.
constexpr size_t kHashChunk = 1 << 16;

// Reads exactly `size` bytes at `offset`; false on a short read or error.
bool ReadAt(int fd, uint64_t offset, void* buffer, size_t size) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    ssize_t n = pread(fd, out, size, static_cast<off_t>(offset));
    // An interrupted pread is retried; a zero return means the file ended before `size` bytes,
    // which counts as failure.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    offset += static_cast<uint64_t>(n);
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadU32At(int fd, uint64_t offset, uint32_t* value) {
  unsigned char bytes[4];
  if (!ReadAt(fd, offset, bytes, sizeof(bytes))) return false;
  *value = big_endian::GetU32(bytes);
  return true;
}

bool FileSize(int fd, uint64_t* size) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < 0) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

// True when the index names a first item at offset 8, i.e. the archive has
// no header area and so no signatures. An unreadable index says nothing.
bool HasNoHeaderArea(int fd, uint64_t file_size) {
  uint32_t index_offset = 0;
  uint32_t first_data_offset = 0;
  // The index begins with its 4-byte size, so the first entry's data offset sits at index_offset +
  // 4; requiring index_offset + 8 to fit keeps both reads inside the file.
  return ReadU32At(fd, 4, &index_offset) && uint64_t{index_offset} + 8 <= file_size &&
         ReadU32At(fd, uint64_t{index_offset} + 4, &first_data_offset) &&
         first_data_offset == kHeaderFreeDataOffset;
}

// Reads one entry at `position`; false when it does not fit in the file or
// carries the Ed25519 tag with another length.
bool ReadEntry(int fd, uint64_t position, uint64_t file_size, KabSignatureEntry* entry) {
  *entry = KabSignatureEntry{};
  if (!ReadU32At(fd, position, &entry->tag) || !ReadU32At(fd, position + 4, &entry->length)) {
    return false;
  }
  entry->content_offset = position + kEntryHeaderSize;
  // This bound makes the walk stop at the end of the file instead of reading entries past it.
  if (entry->content_offset + entry->length > file_size) return false;
  // Entries of other tags are kept, with their length, so the walk can step over them; their bytes
  // are hashed unchanged.
  if (entry->tag != KAB_SIGNATURE_TAG) return true;
  if (entry->length != KAB_SIGNATURE_ENTRY_LENGTH) return false;
  entry->is_ed25519 = 1;
  return ReadAt(fd, entry->content_offset, entry->public_key, KAB_PUBLIC_KEY_SIZE) &&
         ReadAt(fd, entry->content_offset + KAB_PUBLIC_KEY_SIZE, entry->signature,
                KAB_SIGNATURE_SIZE);
}

// Zeroes the bytes of `chunk` (which starts at file position `start`) that
// belong to the content of an Ed25519 entry.
void BlankSignatures(const KabSignatureEntry* entries, uint32_t count, uint64_t start,
                     unsigned char* chunk, size_t size) {
  const uint64_t end = start + size;
  for (uint32_t i = 0; i < count; ++i) {
    if (!entries[i].is_ed25519) continue;
    // Only the overlap of this chunk and the entry's 96 content bytes is zeroed. For example, a
    // chunk at 65536 of 65536 bytes and content at 65500 give from 65536 and to 65596, so 60 bytes
    // at chunk offset 0 are cleared.
    const uint64_t from = std::max(start, entries[i].content_offset);
    const uint64_t to = std::min(end, entries[i].content_offset + KAB_SIGNATURE_ENTRY_LENGTH);
    if (from < to) memset(chunk + (from - start), 0, static_cast<size_t>(to - from));
  }
}

// The message over the file on `fd`, given its signature entries.
bool SignedMessage(int fd, const KabSignatureEntry* entries, uint32_t count,
                   unsigned char message[KAB_SIGNED_MESSAGE_SIZE]) {
  uint64_t file_size = 0;
  if (!FileSize(fd, &file_size)) return false;
  crypto_hash_sha512_state state;
  crypto_hash_sha512_init(&state);
  std::vector<unsigned char> chunk(kHashChunk);
  for (uint64_t position = 0; position < file_size;) {
    const size_t size = static_cast<size_t>(std::min<uint64_t>(kHashChunk, file_size - position));
    if (!ReadAt(fd, position, chunk.data(), size)) return false;
    // Blanking happens before hashing, so the digest is the same whether the signature slots hold
    // zeros, as when the archive was written, or finished signatures.
    BlankSignatures(entries, count, position, chunk.data(), size);
    crypto_hash_sha512_update(&state, chunk.data(), size);
    position += size;
  }
  // A file that grew while it was hashed is not the file that was hashed.
  uint64_t size_after = 0;
  // The size is read again after hashing; a mismatch fails the message instead of yielding a
  // digest of a file that was changing.
  if (!FileSize(fd, &size_after) || size_after != file_size) return false;
  memcpy(message, kMessagePrefix, kMessagePrefixSize);
  crypto_hash_sha512_final(&state, message + kMessagePrefixSize);
  return true;
}

bool IsTrusted(const unsigned char* key, const unsigned char (*trusted)[KAB_PUBLIC_KEY_SIZE],
               size_t trusted_count, int* index) {
  // With a key listed twice in `trusted`, the first index found is reported.
  for (size_t i = 0; i < trusted_count; ++i) {
    if (memcmp(key, trusted[i], KAB_PUBLIC_KEY_SIZE) == 0) {
      *index = static_cast<int>(i);
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" {

int kab_crypto_init(void) { return sodium_init() < 0 ? -1 : 0; }

int kab_read_signature_entries(int fd, KabSignatureEntry* entries, uint32_t* count) {
  *count = 0;
  uint64_t file_size = 0;
  char magic[4];
  if (!FileSize(fd, &file_size) || !ReadAt(fd, 0, magic, sizeof(magic)) ||
      memcmp(magic, "KAB1", 4) != 0) {
    return -1;
  }
  // A header-free archive is not damaged; it simply yields zero entries.
  if (HasNoHeaderArea(fd, file_size)) return 0;
  uint32_t entry_count = 0;
  // The cap keeps the walk within the caller's array of KAB_MAX_SIGNATURES entries.
  if (!ReadU32At(fd, kSignatureCountOffset, &entry_count) || entry_count > KAB_MAX_SIGNATURES) {
    return -1;
  }
  uint64_t position = kSignatureCountOffset + 4;
  for (uint32_t i = 0; i < entry_count; ++i) {
    if (!ReadEntry(fd, position, file_size, &entries[i])) return -1;
    // Entries lie back to back, each 8 header bytes plus its own length, whatever its tag.
    position = entries[i].content_offset + entries[i].length;
  }
  *count = entry_count;
  return 0;
}

int kab_signed_message(int fd, unsigned char message[KAB_SIGNED_MESSAGE_SIZE]) {
  KabSignatureEntry entries[KAB_MAX_SIGNATURES];
  uint32_t count = 0;
  // The entries are read first so that SignedMessage knows which bytes to blank.
  if (kab_read_signature_entries(fd, entries, &count) != 0) return -1;
  return SignedMessage(fd, entries, count, message) ? 0 : -1;
}

int kab_signature_verifies(const unsigned char message[KAB_SIGNED_MESSAGE_SIZE],
                           const unsigned char public_key[KAB_PUBLIC_KEY_SIZE],
                           const unsigned char signature[KAB_SIGNATURE_SIZE]) {
  return crypto_sign_verify_detached(signature, message, KAB_SIGNED_MESSAGE_SIZE, public_key) == 0
             ? 1
             : 0;
}

KabSignatureCheck kab_check_signatures(int fd, const unsigned char (*trusted)[KAB_PUBLIC_KEY_SIZE],
                                       size_t trusted_count, int* signer) {
  if (signer) *signer = -1;
  // libsodium must be initialised before hashing or verifying.
  if (kab_crypto_init() != 0) return KAB_SIGNATURE_READ_ERROR;
  KabSignatureEntry entries[KAB_MAX_SIGNATURES];
  uint32_t count = 0;
  if (kab_read_signature_entries(fd, entries, &count) != 0) return KAB_SIGNATURE_DAMAGED;
  bool any_ed25519 = false;
  for (uint32_t i = 0; i < count; ++i) any_ed25519 = any_ed25519 || entries[i].is_ed25519;
  // Without any Ed25519 entry the file is not hashed at all.
  if (!any_ed25519) return KAB_SIGNATURE_NONE;
  unsigned char message[KAB_SIGNED_MESSAGE_SIZE];
  if (!SignedMessage(fd, entries, count, message)) return KAB_SIGNATURE_READ_ERROR;
  bool bad = false;
  // Entries by keys not in `trusted` are skipped without verifying them. The first trusted entry
  // that verifies returns at once, so a failing trusted entry only decides the result when none
  // succeeds.
  for (uint32_t i = 0; i < count; ++i) {
    int index = -1;
    if (!entries[i].is_ed25519 ||
        !IsTrusted(entries[i].public_key, trusted, trusted_count, &index)) {
      continue;
    }
    if (kab_signature_verifies(message, entries[i].public_key, entries[i].signature)) {
      if (signer) *signer = index;
      return KAB_SIGNATURE_VALID;
    }
    bad = true;
  }
  // UNKNOWN_KEY covers both Ed25519 entries by untrusted keys only and an empty trusted list.
  return bad ? KAB_SIGNATURE_BAD : KAB_SIGNATURE_UNKNOWN_KEY;
}

const char* kab_signature_check_text(KabSignatureCheck check) {
  switch (check) {
    case KAB_SIGNATURE_VALID:
      return "signed by a trusted key";
    case KAB_SIGNATURE_NONE:
      return "no signature";
    case KAB_SIGNATURE_UNKNOWN_KEY:
      return "unknown key: no signature by a trusted key";
    case KAB_SIGNATURE_BAD:
      return "bad signature";
    case KAB_SIGNATURE_DAMAGED:
      return "damaged signature area";
    case KAB_SIGNATURE_READ_ERROR:
      return "the archive could not be read";
  }
  return "unknown result";
}

void kab_key_to_base64(const unsigned char key[32], char text[KAB_KEY_TEXT_SIZE]) {
  // 32 bytes encode to 44 characters with one '=' of padding, plus the NUL, filling the 45-byte
  // buffer.
  sodium_bin2base64(text, KAB_KEY_TEXT_SIZE, key, 32, sodium_base64_VARIANT_ORIGINAL);
}

int kab_key_from_base64(const char* text, unsigned char key[32]) {
  std::string trimmed = text;
  const size_t first = trimmed.find_first_not_of(" \t\r\n");
  // Text that is empty or all blanks is rejected here, before substr would be given a bad length.
  if (first == std::string::npos) return -1;
  trimmed = trimmed.substr(first, trimmed.find_last_not_of(" \t\r\n") - first + 1);
  // 32 bytes are exactly 44 characters with one '=' of padding.
  if (trimmed.size() != KAB_KEY_TEXT_SIZE - 1) return -1;
  size_t length = 0;
  const char* end = nullptr;
  // No characters are passed as ignorable, and `end` must reach the end of the trimmed text, so an
  // inner blank or trailing garbage fails instead of being skipped.
  if (sodium_base642bin(key, 32, trimmed.data(), trimmed.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      length != 32 || end != trimmed.data() + trimmed.size()) {
    return -1;
  }
  return 0;
}

}  // extern "C"
