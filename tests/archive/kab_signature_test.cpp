// SPDX-License-Identifier: MIT
// Signatures of archives: the library's signed message and check against
// an independent OpenSSL signer and verifier, tampering anywhere in the
// file, and signing while writing.
#include "archive/kab_signature.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <random>

#include "common/raii.h"
#include "gtest/gtest.h"
#include "tests/support/ed25519_reference.h"
#include "tests/support/kab_builder.h"
#include "tests/support/test_support.h"

namespace {

using reference_signing::PublicKey;
using reference_signing::Seed;
using test_formats::ArchiveItem;
using test_formats::Be32;
using testing_support::ReadFile;
using testing_support::TempDir;

// Byte i of the seed is fill + 7·i, cut to 8 bits, so different fills give different, repeatable
// seeds and keys. For example, fill 1 gives 1, 8, 15, … and fill 100 gives 100, 107, 114, ….
Seed SeedOf(unsigned char fill) {
  Seed seed;
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<unsigned char>(fill + i * 7);
  return seed;
}

// The generator has a fixed seed, so every call returns the same bytes. Each char takes the low 8
// bits of one generator output.
std::string RandomBytes(size_t size) {
  std::mt19937 random(42);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// An archive whose first entry is of another tag (hashed as it is), then
// one reserved Ed25519 entry per key; the items span several hash chunks.
std::string Unsigned(const std::vector<PublicKey>& keys, std::vector<std::string> extra = {}) {
  // The entry is 4 + 4 + 5 = 13 bytes: tag 7, length 5, then the content. The tamper test relies
  // on this size to find the signature entry at offset 33.
  std::vector<std::string> entries = {Be32(7) + Be32(5) + "other"};
  // Each key gets a placeholder entry, which reference_signing::Sign fills later; it holds a zero
  // signature until then.
  for (const PublicKey& key : keys) entries.push_back(reference_signing::SignatureEntry(key));
  // Extra entries go after the signature entries. They are moved out of the by-value parameter.
  for (std::string& entry : extra) entries.push_back(std::move(entry));
  // The 200000 random bytes of "big" make the item data reach across several hash chunks. Product
  // information is channel "release", version "2.0".
  return test_formats::EntriesArchive(
      entries, {{"updatev2.manifest", "manifest bytes"}, {"big", RandomBytes(200000)}}, "release",
      "2.0");
}

// Each test gets its own temporary directory and the same three deterministic keys. No archive
// here reserves an entry for stranger_, so it can only show up as an untrusted key.
class SignatureTest : public ::testing::Test {
 protected:
  // Every check needs the crypto library set up first. A failure stops the test before any result
  // could mislead.
  void SetUp() override { ASSERT_EQ(kab_crypto_init(), 0); }

  // The check of `bytes` against `trusted`, through a file.
  KabSignatureCheck Check(const std::string& bytes, const std::vector<PublicKey>& trusted,
                          int* signer = nullptr) {
    // The descriptor stays open only while the check runs; UniqueFd closes it on return.
    UniqueFd fd = Open(bytes);
    // The signer index counts positions in `trusted`, not entries in the archive.
    return kab_check_signatures(fd.get(), Trusted(trusted), trusted.size(), signer);
  }

  UniqueFd Open(const std::string& bytes) {
    // Every call writes to the same name, so an earlier descriptor's file gets overwritten.
    // Callers use each descriptor before the next Open.
    const std::string path = dir_ / "archive.kab";
    EXPECT_TRUE(test_formats::WriteBytes(path, bytes));
    // If open fails, the UniqueFd holds -1, and the check under test sees a bad descriptor.
    return UniqueFd(open(path.c_str(), O_RDONLY));
  }

  // Shows the vector's keys as the C API's array of 32-byte keys. This relies on each PublicKey
  // taking exactly 32 bytes with no gaps. The vector must outlive the call.
  static const unsigned char (*Trusted(const std::vector<PublicKey>& keys))[32] {
    return reinterpret_cast<const unsigned char(*)[32]>(keys.data());
  }

  TempDir dir_;
  const Seed old_seed_ = SeedOf(1);
  const Seed new_seed_ = SeedOf(100);
  const PublicKey old_key_ = reference_signing::PublicKeyOf(old_seed_);
  const PublicKey new_key_ = reference_signing::PublicKeyOf(new_seed_);
  const PublicKey stranger_ = reference_signing::PublicKeyOf(SeedOf(200));
};

// The library's signed message is compared byte for byte with the one the reference builds from
// the same signed file.
TEST_F(SignatureTest, MessageMatchesTheIndependentOne) {
  const std::string archive = reference_signing::Sign(Unsigned({old_key_}), old_seed_);
  UniqueFd fd = Open(archive);
  unsigned char message[KAB_SIGNED_MESSAGE_SIZE];
  ASSERT_EQ(kab_signed_message(fd.get(), message), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(message), sizeof(message)),
            reference_signing::SignedMessage(archive));
  // 15 bytes are compared, so the text prefix must be followed by its zero byte.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(message), 15), std::string("KAB-ED25519-v1\0", 15));
}

TEST_F(SignatureTest, IndependentlySignedArchiveIsAcceptedByEitherRotationKey) {
  // Signing twice fills both reserved entries: first old_seed_, then new_seed_.
  const std::string archive = reference_signing::Sign(
      reference_signing::Sign(Unsigned({old_key_, new_key_}), old_seed_), new_seed_);
  int signer = -1;
  // old_key_ sits at position 1 of the trusted list, so the signer comes back as 1 even though
  // stranger_ is listed first.
  EXPECT_EQ(Check(archive, {stranger_, old_key_}, &signer), KAB_SIGNATURE_VALID);
  EXPECT_EQ(signer, 1);
  // With only new_key_ trusted, the matching key is at position 0.
  EXPECT_EQ(Check(archive, {new_key_}, &signer), KAB_SIGNATURE_VALID);
  EXPECT_EQ(signer, 0);
  // The signer was 0 from the call before. The expected -1 shows that the check resets it when no
  // trusted key matches.
  EXPECT_EQ(Check(archive, {stranger_}, &signer), KAB_SIGNATURE_UNKNOWN_KEY);
  EXPECT_EQ(signer, -1);
}

TEST_F(SignatureTest, ArchivesWithoutSignatures) {
  // The only entry has tag 7, so there is no signature entry. A plain archive has no signature
  // area at all.
  EXPECT_EQ(Check(Unsigned({}), {old_key_}), KAB_SIGNATURE_NONE);
  EXPECT_EQ(Check(test_formats::PlainArchive({{"a", "data"}}), {old_key_}), KAB_SIGNATURE_NONE);
  // Reserved but never signed: the zero signature does not verify.
  EXPECT_EQ(Check(Unsigned({old_key_}), {old_key_}), KAB_SIGNATURE_BAD);
}

TEST_F(SignatureTest, OneGoodSignatureOutweighsABadOne) {
  // Only the new_key_ entry is signed; the old_key_ entry keeps its zero signature.
  std::string archive = reference_signing::Sign(Unsigned({old_key_, new_key_}), new_seed_);
  // The one trusted key has an entry whose signature fails, so the result is BAD, not UNKNOWN_KEY.
  EXPECT_EQ(Check(archive, {old_key_}), KAB_SIGNATURE_BAD);
  // Once any trusted key verifies, the failing old_key_ entry no longer decides the result.
  EXPECT_EQ(Check(archive, {old_key_, new_key_}), KAB_SIGNATURE_VALID);
}

// Where a byte is changed in a signed archive, and what the check says.
struct Tamper {
  const char* what;
  std::function<void(std::string*, size_t sig)> change;  // sig: first byte of our entry
  KabSignatureCheck expected;
};

// XOR with the mask; the default changes only the lowest bit. Applying the same flip twice
// restores the byte.
void Flip(std::string* bytes, size_t at, unsigned char mask = 0x01) {
  (*bytes)[at] = static_cast<char>((*bytes)[at] ^ mask);
}

TEST_F(SignatureTest, EveryChangedByteIsRefused) {
  const std::string signed_archive = reference_signing::Sign(Unsigned({old_key_}), old_seed_);
  // After magic, index offset, size, count and the 13-byte entry of tag 7.
  const size_t sig = 20 + 13;
  // The signature entry is 8 header bytes plus a 32-byte key plus a 64-byte signature, which is
  // 104. Its length field, 96, is 32 + 64. The next 4 bytes hold the additional-block count, so
  // `block` is where the product block starts.
  const size_t block = sig + 104 + 4;
  // The product block is 104 bytes, and item data follows right after it.
  const size_t items = block + 104;
  // A position 40 bytes before the end, which lies inside the index at the tail of the file.
  const size_t index = signed_archive.size() - 40;
  // Each case changes one copy of the signed archive. Flipping a low byte of a 4- or 8-byte
  // big-endian field changes its value by 1. Byte 19 with mask 0x08 raises the signature count
  // from 1 to 9, above the limit of 8. Byte s+7 turns length 96 into 97. Byte 28 is the first
  // content byte of the tag-7 entry. block-1 with mask 0x02 makes the block count 3. Cutting at
  // s+50 ends the file inside the 104-byte entry.
  const std::vector<Tamper> cases = {
      {"magic", [](std::string* a, size_t) { Flip(a, 0); }, KAB_SIGNATURE_DAMAGED},
      {"index offset", [](std::string* a, size_t) { Flip(a, 7); }, KAB_SIGNATURE_BAD},
      {"archive size", [](std::string* a, size_t) { Flip(a, 15); }, KAB_SIGNATURE_BAD},
      {"signature count above 8", [](std::string* a, size_t) { Flip(a, 19, 0x08); },
       KAB_SIGNATURE_DAMAGED},
      {"content of an entry of another tag", [](std::string* a, size_t) { Flip(a, 28); },
       KAB_SIGNATURE_BAD},
      {"tag of the signature entry", [](std::string* a, size_t s) { Flip(a, s + 3); },
       KAB_SIGNATURE_NONE},
      {"length of the signature entry", [](std::string* a, size_t s) { Flip(a, s + 7); },
       KAB_SIGNATURE_DAMAGED},
      {"public key", [](std::string* a, size_t s) { Flip(a, s + 8); }, KAB_SIGNATURE_UNKNOWN_KEY},
      {"signature", [](std::string* a, size_t s) { Flip(a, s + 8 + 32 + 10); }, KAB_SIGNATURE_BAD},
      {"additional-block count", [=](std::string* a, size_t) { Flip(a, block - 1, 0x02); },
       KAB_SIGNATURE_BAD},
      {"product information block", [=](std::string* a, size_t) { Flip(a, block + 9); },
       KAB_SIGNATURE_BAD},
      {"item data", [=](std::string* a, size_t) { Flip(a, items + 3); }, KAB_SIGNATURE_BAD},
      {"item data in a later hash chunk", [=](std::string* a, size_t) { Flip(a, items + 150000); },
       KAB_SIGNATURE_BAD},
      {"index", [=](std::string* a, size_t) { Flip(a, index); }, KAB_SIGNATURE_BAD},
      {"last byte", [](std::string* a, size_t) { Flip(a, a->size() - 1); }, KAB_SIGNATURE_BAD},
      {"truncated", [](std::string* a, size_t) { a->pop_back(); }, KAB_SIGNATURE_BAD},
      {"cut inside the signature area", [](std::string* a, size_t s) { a->resize(s + 50); },
       KAB_SIGNATURE_DAMAGED},
      {"byte appended", [](std::string* a, size_t) { a->push_back('\0'); }, KAB_SIGNATURE_BAD},
  };
  // The untouched archive must pass, or every BAD below would prove nothing.
  ASSERT_EQ(Check(signed_archive, {old_key_}), KAB_SIGNATURE_VALID);
  // Confirms that `sig` really points at the Ed25519 entry header: its tag, then length 96.
  ASSERT_EQ(signed_archive.compare(sig, 8, Be32(0x45443235) + Be32(96)), 0);
  // Confirms that `block` really points at the product block, whose header reads 104 then 1.
  ASSERT_EQ(signed_archive.compare(block, 8, Be32(104) + Be32(1)), 0);
  for (const Tamper& c : cases) {
    std::string archive = signed_archive;
    c.change(&archive, sig);
    EXPECT_EQ(Check(archive, {old_key_}), c.expected) << c.what;
    // The independent verifier must also find no valid signer, so each change really breaks the
    // signature, or the file.
    EXPECT_TRUE(reference_signing::ValidSigners(archive).empty()) << c.what;
  }
}

TEST_F(SignatureTest, MalformedSignatureAreasAreDamaged) {
  // This entry carries the Ed25519 tag but claims 95 bytes instead of 96.
  const std::string wrong_length = Be32(0x45443235) + Be32(95) + std::string(95, 'x');
  // A length close to the 32-bit maximum, far beyond the end of any file built here.
  const std::string past_end = Be32(9) + Be32(0xfffffff0u);
  // The first case still holds a properly signed entry. A malformed entry beside it must still
  // make the whole area DAMAGED.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"an Ed25519 entry of 95 bytes beside a good one",
       reference_signing::Sign(Unsigned({old_key_}, {wrong_length}), old_seed_)},
      {"an entry that runs past the end of the file", Unsigned({old_key_}, {past_end})},
  };
  for (const auto& [what, archive] : cases) {
    EXPECT_EQ(Check(archive, {old_key_}), KAB_SIGNATURE_DAMAGED) << what;
    UniqueFd fd = Open(archive);
    unsigned char message[KAB_SIGNED_MESSAGE_SIZE];
    // Building the signed message fails too, because the signature area cannot be parsed.
    EXPECT_EQ(kab_signed_message(fd.get(), message), -1) << what;
  }
}

TEST_F(SignatureTest, SignedWhileWrittenAndVerifiedIndependently) {
  testing_support::WriteFile(dir_ / "payload", RandomBytes(100000));
  testing_support::WriteFile(dir_ / "small", "small");
  const std::string payload = dir_ / "payload";
  const std::string small_path = dir_ / "small";
  const KabBuildItem items[] = {{"payload", payload.c_str(), 0644},
                                {"small", small_path.c_str(), 0600}};
  char channel[] = "release";
  char version[] = "3.1";
  ProductInfo info{channel, version};
  // One seed per signing key, in order. Each is copied into the C array that the builder takes.
  unsigned char seeds[2][KAB_SEED_SIZE];
  memcpy(seeds[0], old_seed_.data(), 32);
  memcpy(seeds[1], new_seed_.data(), 32);
  const std::string path = dir_ / "signed.kab";
  // The arguments are: path, 2 items, the items, the product info, the seeds, and the seed count
  // 2.
  ASSERT_EQ(kab_build_signed_items(path.c_str(), 2, items, &info, seeds, 2), 0);

  const std::string archive = ReadFile(path);
  // The reference verifier names both keys as valid signers, in seed order.
  EXPECT_EQ(reference_signing::ValidSigners(archive),
            (std::vector<std::string>{reference_signing::Base64(old_key_),
                                      reference_signing::Base64(new_key_)}));
  // Still an ordinary archive for every reader.
  UniqueKabArchive opened(kab_open(path.c_str()));
  // The signed file must still open through the ordinary reader. The same goes for its product
  // info and items.
  ASSERT_TRUE(opened);
  ProductInfo read = {};
  ASSERT_EQ(kab_load_product_info(opened.get(), &read), 0);
  EXPECT_STREQ(read.version, "3.1");
  free_product_info(&read);
  const KabItem* small = kab_find_item(opened.get(), "small");
  ASSERT_NE(small, nullptr);
  char buffer[16] = {};
  // Reads the 5 bytes of "small" into a zeroed buffer, so the string comparison below has its
  // terminator.
  EXPECT_EQ(kab_read(opened.get(), small, 0, buffer, sizeof(buffer)), 5);
  EXPECT_STREQ(buffer, "small");
  int has_signatures = 0;
  uint32_t count = 0;
  int has_blocks = 0;
  uint32_t blocks_offset = 0;
  ASSERT_EQ(get_kab_file_info(path.c_str(), &has_signatures, &count, &has_blocks, &blocks_offset,
                              nullptr),
            0);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(has_blocks, 1);
  // 20 header bytes, plus two 104-byte signature entries, plus the 4-byte block count, come to 232
  // = 24 + 2·104: the first additional block.
  EXPECT_EQ(blocks_offset, 24u + 2 * 104);
}

TEST_F(SignatureTest, MoreThanEightSeedsAreRefusedAndNothingIsLeft) {
  unsigned char seeds[9][KAB_SEED_SIZE] = {};
  testing_support::WriteFile(dir_ / "small", "small");
  const std::string small_path = dir_ / "small";
  const KabBuildItem items[] = {{"small", small_path.c_str(), 0644}};
  char channel[] = "c";
  char version[] = "1";
  ProductInfo info{channel, version};
  const std::string path = dir_ / "nine.kab";
  // Eight seeds is still accepted. The ninth seed exists only so the next call can ask for nine.
  EXPECT_EQ(kab_build_signed_items(path.c_str(), 1, items, &info, seeds, 8), 0);
  EXPECT_EQ(kab_build_signed_items(path.c_str(), 1, items, &info, seeds, 9), -1);
  // After the refused build, only the earlier nine.kab and the input file are left; no stray file
  // remains in the directory.
  EXPECT_EQ(testing_support::ListTree(dir_.path()),
            (std::vector<std::string>{"nine.kab", "small"}));
}

TEST(KeyText, Base64RoundTripAndMalformedKeys) {
  unsigned char key[32];
  // Key byte i is 9·i + 1, a fixed pattern, so the round trip is repeatable.
  for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(i * 9 + 1);
  char text[KAB_KEY_TEXT_SIZE];
  kab_key_to_base64(key, text);
  // 32 bytes encode to 44 characters: 11 groups of 4, the last ending in one '='.
  EXPECT_EQ(strlen(text), 44u);
  unsigned char back[32] = {};
  // Leading spaces and a trailing space and newline are accepted and ignored.
  EXPECT_EQ(kab_key_from_base64((std::string("  ") + text + " \n").c_str(), back), 0);
  EXPECT_EQ(memcmp(key, back, 32), 0);
  const std::string good = text;
  // The refused texts are: empty, one character short, one too long, a character outside the
  // alphabet, all padding, and four data characters followed by 40 pads.
  for (const std::string& bad :
       {std::string(""), good.substr(0, 43), good + "A", good.substr(0, 43) + "!",
        std::string(44, '='), std::string("AAAA") + std::string(40, '=')}) {
    EXPECT_EQ(kab_key_from_base64(bad.c_str(), back), -1) << bad;
  }
}

}  // namespace
