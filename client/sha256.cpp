// SPDX-License-Identifier: MIT
#include "client/sha256.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace zavc {

// Wraps one EVP digest context. A failed create or init leaves `ctx_` null, after which Reset and
// Update do nothing and HexDigest returns empty, so a failure shows up only as a digest that
// matches nothing. HashFile feeds a file's first bytes through pread at explicit offsets, which
// leaves the descriptor's own position where it was.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = nullptr;
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::Reset() {
  if (ctx_) EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
}

void Sha256::Update(const void* data, size_t length) {
  if (ctx_) EVP_DigestUpdate(ctx_, data, length);
}

// Finalizing ends the stream; the context takes no more Update calls until Reset starts it again.
std::string Sha256::HexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // An empty answer never equals a feed's 64 hex digits.
  if (!ctx_ || EVP_DigestFinal_ex(ctx_, digest, &length) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * length);
  // Each byte gives two digits, high nibble first: 0xa3 becomes "a3".
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 15];
  }
  return text;
}

bool HashFile(int fd, uint64_t length, Sha256* hash) {
  std::vector<unsigned char> buffer(1 << 18);
  uint64_t done = 0;
  while (done < length) {
    const ssize_t n = pread(fd, buffer.data(),
                            static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - done)),
                            static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 means the file ended before `length`, so a shorter file returns false rather
    // than looping.
    if (n <= 0) return false;
    hash->Update(buffer.data(), static_cast<size_t>(n));
    done += static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace zavc
