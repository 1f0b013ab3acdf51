// SPDX-License-Identifier: MIT
// An Ed25519 signer and verifier of KAB archives for the tests, written
// from the format description with OpenSSL (SHA-512, EVP Ed25519) and apart
// from the archive library, so that the library is never checked against
// itself.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace reference_signing {

using Seed = std::array<unsigned char, 32>;
using PublicKey = std::array<unsigned char, 32>;

PublicKey PublicKeyOf(const Seed& seed);
std::string Base64(const PublicKey& key);

// A signature entry as the format has it (tag, length 96, key, signature).
// With no signature yet, the 64 signature bytes are zero.
std::string SignatureEntry(const PublicKey& key, const std::string& signature = "");

// The 79 message bytes of an archive: the prefix and the SHA-512 of the
// archive with the content of every entry of the Ed25519 tag and length 96
// zeroed. Empty when the signature area cannot be walked.
std::string SignedMessage(const std::string& archive);

// The archive with the signature of `seed` written into the entry that
// holds that seed's public key (which must be there).
std::string Sign(const std::string& archive, const Seed& seed);

// The base64 keys of every entry whose signature verifies.
std::vector<std::string> ValidSigners(const std::string& archive);

// A secret key file's text: the base64 seed on one line.
std::string SeedFileText(const Seed& seed);

}  // namespace reference_signing
