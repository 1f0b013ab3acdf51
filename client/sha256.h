// SPDX-License-Identifier: MIT
// SHA-256 of a stream through libcrypto's EVP interface, which uses the
// CPU's SHA instructions where there are some: an archive is hashed as fast
// as the network delivers it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct evp_md_ctx_st;

namespace zavc {

class Sha256 {
 public:
  Sha256();  // ready for Update; ok() false when libcrypto cannot start one
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  bool ok() const { return ctx_ != nullptr; }
  void Reset();                                  // back to the hash of nothing
  void Update(const void* data, size_t length);  // appends `length` bytes
  std::string HexDigest();  // lower-case hex of all bytes so far; ends the stream

 private:
  evp_md_ctx_st* ctx_;
};

// The SHA-256 of the first `length` bytes of `fd` read from offset 0 into
// `hash`; false on a read error or a shorter file.
bool HashFile(int fd, uint64_t length, Sha256* hash);

}  // namespace zavc
