// SPDX-License-Identifier: MIT
#include "tests/support/ed25519_reference.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace reference_signing {
namespace {

// An Ed25519 entry is recognised by this tag and by a 96-byte content: the 32-byte public key and
// then the 64-byte signature.
constexpr uint32_t kTag = 0x45443235;
constexpr uint32_t kLength = 96;

// Big-endian read, for example 00 00 01 02 gives 258. Throws out_of_range when the four bytes pass
// the end, which SignatureContents turns into false.
uint32_t U32At(const std::string& bytes, size_t at) {
  if (at + 4 > bytes.size()) throw std::out_of_range("past the end");
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Inverse of U32At, filled from the last byte: 258 becomes 00 00 01 02.
std::string U32(uint32_t value) {
  std::string out(4, '\0');
  for (int i = 3; i >= 0; --i, value >>= 8)
    out[static_cast<size_t>(i)] = static_cast<char>(value & 0xff);
  return out;
}

// Positions of the content of every Ed25519 entry; false when the area
// cannot be walked.
bool SignatureContents(const std::string& archive, std::vector<size_t>* contents) {
  // The entry count is at offset 16 and entries start at 20, each with a tag, a length and the
  // content. More than 8 entries is rejected. For example, one entry with kTag and length 96
  // records content at 28, and the next entry would start at 124. Entries with another tag or
  // length are stepped over by their length.
  try {
    const uint32_t count = U32At(archive, 16);
    if (count > 8) return false;
    size_t at = 20;
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t tag = U32At(archive, at);
      const uint32_t length = U32At(archive, at + 4);
      // The bounds check comes before the position is recorded or advanced, so a length that runs
      // past the archive fails the walk.
      if (at + 8 + length > archive.size()) return false;
      if (tag == kTag && length == kLength) contents->push_back(at + 8);
      at += 8 + length;
    }
    return true;
  } catch (const std::out_of_range&) {
    return false;
  }
}

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

std::string Bytes(const unsigned char* p, size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

}  // namespace

// The 32-byte public key comes from the seed through an OpenSSL raw private key; throws when
// OpenSSL rejects the seed or the key cannot be read.
PublicKey PublicKeyOf(const Seed& seed) {
  PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()),
           EVP_PKEY_free);
  PublicKey out{};
  size_t size = out.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.data(), &size) != 1) {
    throw std::runtime_error("OpenSSL Ed25519 key");
  }
  return out;
}

// 32 bytes encode to 44 base64 characters plus the NUL that EVP_EncodeBlock writes, well inside
// the 64-byte buffer.
std::string Base64(const PublicKey& key) {
  unsigned char text[64] = {};
  EVP_EncodeBlock(text, key.data(), static_cast<int>(key.size()));
  return reinterpret_cast<char*>(text);
}

std::string SeedFileText(const Seed& seed) {
  unsigned char text[64] = {};
  EVP_EncodeBlock(text, seed.data(), static_cast<int>(seed.size()));
  return std::string(reinterpret_cast<char*>(text)) + "\n";
}

// An empty signature is padded to 64 zero bytes by the resize to 96; a longer one would be cut to
// fit.
std::string SignatureEntry(const PublicKey& key, const std::string& signature) {
  std::string content = Bytes(key.data(), key.size()) + signature;
  content.resize(kLength, '\0');
  return U32(kTag) + U32(kLength) + content;
}

// Both the key and the signature of each entry are zeroed before hashing, so the message is the
// same before and after a signature is written into an entry.
std::string SignedMessage(const std::string& archive) {
  std::vector<size_t> contents;
  if (!SignatureContents(archive, &contents)) return {};
  std::string hashed = archive;
  for (size_t at : contents) memset(hashed.data() + at, 0, kLength);
  unsigned char digest[SHA512_DIGEST_LENGTH];
  SHA512(reinterpret_cast<const unsigned char*>(hashed.data()), hashed.size(), digest);
  return std::string("KAB-ED25519-v1") + '\0' + Bytes(digest, sizeof(digest));
}

// The message is taken from the unsigned archive; that is valid because the signature bytes are
// zeroed for the hash anyway. Only the first entry whose first 32 bytes equal this seed's key
// receives the signature, at content offset 32.
std::string Sign(const std::string& archive, const Seed& seed) {
  const PublicKey public_key = PublicKeyOf(seed);
  std::vector<size_t> contents;
  if (!SignatureContents(archive, &contents)) throw std::runtime_error("no signature area");
  const std::string message = SignedMessage(archive);
  PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()),
           EVP_PKEY_free);
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char signature[64];
  size_t size = sizeof(signature);
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature, &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    throw std::runtime_error("OpenSSL Ed25519 signing");
  }
  std::string signed_archive = archive;
  for (size_t at : contents) {
    if (memcmp(signed_archive.data() + at, public_key.data(), public_key.size()) == 0) {
      memcpy(signed_archive.data() + at + 32, signature, sizeof(signature));
      return signed_archive;
    }
  }
  throw std::runtime_error("no entry for this key");
}

// For each entry, the first 32 content bytes are the key and the next 64 the signature. An entry
// whose key OpenSSL rejects is skipped. A key present in several entries that verify is listed
// once per entry.
std::vector<std::string> ValidSigners(const std::string& archive) {
  std::vector<size_t> contents;
  std::vector<std::string> signers;
  if (!SignatureContents(archive, &contents)) return signers;
  const std::string message = SignedMessage(archive);
  for (size_t at : contents) {
    const auto* raw = reinterpret_cast<const unsigned char*>(archive.data() + at);
    PKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw, 32), EVP_PKEY_free);
    MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!key || !ctx ||
        EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
      continue;
    }
    if (EVP_DigestVerify(ctx.get(), raw + 32, 64,
                         reinterpret_cast<const unsigned char*>(message.data()),
                         message.size()) == 1) {
      PublicKey public_key;
      memcpy(public_key.data(), raw, 32);
      signers.push_back(Base64(public_key));
    }
  }
  return signers;
}

}  // namespace reference_signing
