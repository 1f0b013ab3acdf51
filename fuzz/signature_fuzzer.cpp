// SPDX-License-Identifier: MIT
// Signature area and verification: the input taken as an archive is walked,
// hashed and checked against the fuzzing key; an entry of that key, filled
// with the key's own signature of the computed message, must then verify,
// whatever the bytes around it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "archive/kab_signature.h"
#include "common/raii.h"
#include "fuzz/fuzz_input.h"

namespace {

// The seed of the corpus's signed archives: bytes 1 to 32.
struct FuzzKey {
  unsigned char seed[KAB_SEED_SIZE];
  unsigned char public_key[1][KAB_PUBLIC_KEY_SIZE];
  FuzzKey() {
    for (int i = 0; i < KAB_SEED_SIZE; ++i) seed[i] = static_cast<unsigned char>(i + 1);
    if (kab_public_key_of_seed(seed, public_key[0]) != 0) abort();
  }
};

const FuzzKey& Key() {
  static const FuzzKey key;
  return key;
}

// Writes a signature of `message` by the fuzzing key into the entry at
// `content_offset` of `bytes`.
void FillSignature(std::string* bytes, uint64_t content_offset,
                   const unsigned char message[KAB_SIGNED_MESSAGE_SIZE]);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::MemoryFile input(data, size);
  if (input.path().empty()) return 0;
  UniqueFd fd(open(input.path().c_str(), O_RDONLY));
  if (!fd) return 0;

  KabSignatureEntry entries[KAB_MAX_SIGNATURES];
  uint32_t count = 0;
  const bool walked = kab_read_signature_entries(fd.get(), entries, &count) == 0;
  if (walked && count > KAB_MAX_SIGNATURES) abort();
  for (uint32_t i = 0; walked && i < count; ++i) {
    if (entries[i].content_offset + entries[i].length > size) abort();
  }
  unsigned char message[KAB_SIGNED_MESSAGE_SIZE];
  const bool hashed = kab_signed_message(fd.get(), message) == 0;
  if (hashed != walked) abort();

  int signer = -1;
  KabSignatureCheck check = kab_check_signatures(fd.get(), Key().public_key, 1, &signer);
  if ((check == KAB_SIGNATURE_VALID) != (signer == 0)) abort();
  if (!walked && check != KAB_SIGNATURE_DAMAGED) abort();

  // Sign every entry of the fuzzing key: the result must verify.
  if (!walked) return 0;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  bool ours = false;
  for (uint32_t i = 0; i < count; ++i) {
    if (entries[i].is_ed25519 &&
        memcmp(entries[i].public_key, Key().public_key[0], KAB_PUBLIC_KEY_SIZE) == 0) {
      FillSignature(&bytes, entries[i].content_offset, message);
      ours = true;
    }
  }
  if (!ours) return 0;
  fuzzing::MemoryFile signed_input(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  UniqueFd signed_fd(open(signed_input.path().c_str(), O_RDONLY));
  if (!signed_fd) return 0;
  if (kab_check_signatures(signed_fd.get(), Key().public_key, 1, nullptr) != KAB_SIGNATURE_VALID) {
    abort();
  }
  return 0;
}

namespace {

void FillSignature(std::string* bytes, uint64_t content_offset,
                   const unsigned char message[KAB_SIGNED_MESSAGE_SIZE]) {
  unsigned char signature[KAB_SIGNATURE_SIZE];
  if (kab_sign_message(Key().seed, message, signature) != 0) abort();
  memcpy(bytes->data() + content_offset + KAB_PUBLIC_KEY_SIZE, signature, sizeof(signature));
}

}  // namespace
