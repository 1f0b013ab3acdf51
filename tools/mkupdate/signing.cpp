// SPDX-License-Identifier: MIT
#include "tools/mkupdate/signing.h"

#include <fcntl.h>
#include <unistd.h>

#include "archive/kab_sign.h"
#include "common/raii.h"
#include "tools/mkupdate/files.h"

namespace mkupdate {
namespace {

// Creates `path` with `mode`, refusing an existing file, and writes `text`.
bool WriteNewFile(const std::string& path, const std::string& text, mode_t mode,
                  std::string* error) {
  // O_EXCL makes the open fail when the path exists, so an existing file is never overwritten.
  // `mode` applies only to the newly created file.
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) {
    *error = SystemError("cannot create", path);
    return false;
  }
  // A short write counts as failure, and fsync must succeed before success is reported. On failure
  // the partly written file is unlinked.
  if (write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
      fsync(fd.get()) != 0) {
    *error = SystemError("cannot write", path);
    unlink(path.c_str());
    return false;
  }
  return true;
}

}  // namespace

bool GenerateKeyPair(const std::string& name, std::string* error) {
  SigningSeed seed;
  if (kab_new_seed(seed.data()) != 0) {
    *error = "cannot initialise the crypto library";
    return false;
  }
  char seed_text[KAB_KEY_TEXT_SIZE];
  kab_key_to_base64(seed.data(), seed_text);
  const std::string key_path = name + ".key";
  const std::string pub_path = name + ".pub";
  // The .pub file is checked before the key is written. An existing .key is refused by O_EXCL in
  // WriteNewFile.
  if (access(pub_path.c_str(), F_OK) == 0) {
    *error = pub_path + " exists already";
    return false;
  }
  if (!WriteNewFile(key_path, std::string(seed_text) + "\n", 0600, error)) return false;
  // Removes the key just written, so a failure leaves no key without its public half.
  if (!WriteNewFile(pub_path, PublicKeyText(seed) + "\n", 0644, error)) {
    unlink(key_path.c_str());
    return false;
  }
  return true;
}

bool ReadSeedFile(const std::string& path, SigningSeed* seed, std::string* error) {
  std::vector<unsigned char> data;
  if (!ReadWholeFile(path, &data, error)) return false;
  const std::string text(data.begin(), data.end());
  // The std::string supplies the terminating zero that the raw file bytes lack.
  if (kab_key_from_base64(text.c_str(), seed->data()) != 0) {
    *error = path + " is not a secret key file (the base64 of a 32-byte seed on one line)";
    return false;
  }
  return true;
}

std::string PublicKeyText(const SigningSeed& seed) {
  unsigned char key[KAB_PUBLIC_KEY_SIZE];
  char text[KAB_KEY_TEXT_SIZE] = {};
  // The buffer is zero-filled, so a failed derivation returns an empty string.
  if (kab_public_key_of_seed(seed.data(), key) == 0) kab_key_to_base64(key, text);
  return text;
}

std::vector<std::string> KeysThatSigned(const std::string& path,
                                        const std::vector<SigningSeed>& seeds) {
  std::vector<std::string> signers;
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // A file that cannot be opened yields no signers.
  if (!fd) return signers;
  for (const SigningSeed& seed : seeds) {
    // A list of one key, for a check that takes a list of keys.
    unsigned char key[1][KAB_PUBLIC_KEY_SIZE];
    if (kab_public_key_of_seed(seed.data(), key[0]) != 0) continue;
    if (kab_check_signatures(fd.get(), key, 1, nullptr) == KAB_SIGNATURE_VALID) {
      signers.push_back(PublicKeyText(seed));
    }
  }
  return signers;
}

}  // namespace mkupdate
