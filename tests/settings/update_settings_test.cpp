// SPDX-License-Identifier: MIT
// The [Update] settings: trusted keys, channels and version from an INI
// file, and what a malformed key list means.
#include "updater/settings/update_settings.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

using testing_support::TempDir;
using testing_support::WriteFile;

// Two keys as base64 (32 bytes of 0x01 and of 0xfe).
const std::string kKeyA = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
const std::string kKeyB = "/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v4=";

// An empty list is accepted with no keys, and spaces, tabs and empty entries between commas are
// skipped; one bad entry anywhere rejects the whole list.
TEST(ParsePublicKeys, ListsAndMalformedEntries) {
  struct Case {
    std::string text;
    size_t keys;  // expected count when accepted
    bool ok;
  };
  const std::vector<Case> cases = {
      {"", 0, true},
      {kKeyA, 1, true},
      {" " + kKeyA + " ,\t" + kKeyB + " ", 2, true},
      {kKeyA + ",," + kKeyB + ",", 2, true},
      {kKeyA + ", not-a-key", 0, false},
      {kKeyA.substr(0, 43), 0, false},                             // one character short
      {kKeyA + kKeyB, 0, false},                                   // a missing comma
      {"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQ==", 0, false},  // 31 bytes
  };
  for (const Case& c : cases) {
    std::vector<PublicKey> keys;
    std::string error;
    EXPECT_EQ(ParsePublicKeys(c.text, &keys, &error), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(keys.size(), c.keys) << c.text;
    } else {
      // A rejected list must carry this phrase in its error text.
      EXPECT_NE(error.find("not a base64 Ed25519 public key"), std::string::npos) << c.text;
    }
  }
  std::vector<PublicKey> keys;
  std::string error;
  ASSERT_TRUE(ParsePublicKeys(kKeyB, &keys, &error));
  // Checking the first byte of kKeyB shows that entries are decoded into key bytes, not just
  // counted.
  EXPECT_EQ(keys[0][0], 0xfe);
}

TEST(ReadUpdateSettings, ReadsTheUpdateSectionOnly) {
  TempDir dir;
  const std::string path = dir / "updater.ini";
  WriteFile(path, "[Strings]\nTitle=t\nVersion=9\n[Update]\nPublicKeys= " + kKeyA + ", " + kKeyB +
                      "\nChannels= release, beta \nVersion=2.0\n");
  const UpdateSettings settings = ReadUpdateSettings(path);
  EXPECT_EQ(settings.public_keys.size(), 2u);
  EXPECT_EQ(settings.channels, "release, beta");
  EXPECT_EQ(settings.version, "2.0");
  EXPECT_TRUE(settings.key_error.empty());
  EXPECT_TRUE(settings.checks_product());
}

TEST(ReadUpdateSettings, MissingFileSectionOrKeysMeanNoCheck) {
  TempDir dir;
  WriteFile(dir / "strings-only.ini", "[Strings]\nTitle=t\nInfo=i\n");
  // Lines starting with ';' are comments, so this file has an [Update] section with no usable
  // values.
  WriteFile(dir / "commented.ini", "[Update]\n;PublicKeys=" + kKeyA + "\n;Version=1\n");
  WriteFile(dir / "version-only.ini", "[Update]\nVersion=3\n");
  // A missing file reads the same as one without keys: no keys, no product check, and no error.
  for (const char* name : {"missing.ini", "strings-only.ini", "commented.ini"}) {
    const UpdateSettings settings = ReadUpdateSettings(dir / name);
    EXPECT_TRUE(settings.public_keys.empty()) << name;
    EXPECT_FALSE(settings.checks_product()) << name;
    EXPECT_TRUE(settings.key_error.empty()) << name;
  }
  const UpdateSettings version_only = ReadUpdateSettings(dir / "version-only.ini");
  EXPECT_TRUE(version_only.public_keys.empty());
  EXPECT_EQ(version_only.version, "3");
  // Version alone, with no keys, is enough for checks_product to be true.
  EXPECT_TRUE(version_only.checks_product());
}

TEST(ReadUpdateSettings, KeepPreviousAndHealthCheckSeconds) {
  struct Case {
    std::string lines;
    bool keep_previous;
    int health_check_seconds;
  };
  // Without the keys, keep_previous is true and health_check_seconds is 0; only "0" turns
  // keep_previous off, and a negative value, a unit suffix, 86401, or a number too large for int
  // all read as 0.
  const std::vector<Case> cases = {
      {"", true, 0},
      {"KeepPrevious=0\nHealthCheckSeconds=30\n", false, 30},
      {"KeepPrevious=1\nHealthCheckSeconds= 5 \n", true, 5},
      {"KeepPrevious=no\nHealthCheckSeconds=-3\n", true, 0},
      {"HealthCheckSeconds=12s\n", true, 0},
      {"HealthCheckSeconds=86401\n", true, 0},
      {"HealthCheckSeconds=99999999999\n", true, 0},
  };
  TempDir dir;
  for (const Case& c : cases) {
    WriteFile(dir / "updater.ini", "[Update]\n" + c.lines);
    const UpdateSettings settings = ReadUpdateSettings(dir / "updater.ini");
    EXPECT_EQ(settings.keep_previous, c.keep_previous) << c.lines;
    EXPECT_EQ(settings.health_check_seconds, c.health_check_seconds) << c.lines;
  }
}

TEST(ReadUpdateSettings, AMalformedKeyIsReportedNotDropped) {
  TempDir dir;
  WriteFile(dir / "updater.ini", "[Update]\nPublicKeys=" + kKeyA + ",garbage\n");
  const UpdateSettings settings = ReadUpdateSettings(dir / "updater.ini");
  // The error quotes the bad entry, so a list with one valid key still reports a problem rather
  // than quietly using only kKeyA.
  EXPECT_NE(settings.key_error.find("\"garbage\""), std::string::npos) << settings.key_error;
}

}  // namespace
