// SPDX-License-Identifier: MIT
// Signing keys for mkupdate: making a key pair, reading a secret key file,
// and finding which keys signed a written archive.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace mkupdate {

using SigningSeed = std::array<unsigned char, 32>;

// Writes NAME.key (the base64 seed on one line, mode 0600) and NAME.pub
// (the base64 public key on one line). Refuses to replace either file.
bool GenerateKeyPair(const std::string& name, std::string* error);

// Reads a secret key file written by GenerateKeyPair.
bool ReadSeedFile(const std::string& path, SigningSeed* seed, std::string* error);

// The base64 public key of `seed`.
std::string PublicKeyText(const SigningSeed& seed);

// The base64 public keys among those of `seeds` that made a valid
// signature of the archive at `path`, in the order of `seeds`.
std::vector<std::string> KeysThatSigned(const std::string& path,
                                        const std::vector<SigningSeed>& seeds);

}  // namespace mkupdate
