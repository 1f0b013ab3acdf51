// SPDX-License-Identifier: MIT
// What an installation trusts and what it is: the [Update] section of the
// INI file beside the updater (PublicKeys, Channels, Version), plus any
// keys compiled into the program.
#pragma once

#include <array>
#include <string>
#include <vector>

using PublicKey = std::array<unsigned char, 32>;

struct UpdateSettings {
  std::vector<PublicKey> public_keys;
  std::string channels;  // accepted channels as written, comma-separated; empty: any
  std::string version;   // the installed version; empty: not checked
  // Keep the files an update replaced or removed as the previous version,
  // so that it can be restored (KeepPrevious, on unless set to 0).
  bool keep_previous = true;
  // After a relaunch, how long the new version has to prove itself before
  // it is kept anyway (HealthCheckSeconds; 0: no health check).
  int health_check_seconds = 0;
  // Set when PublicKeys holds something that is not a key: the caller must
  // refuse every archive rather than silently trust fewer keys.
  std::string key_error;
  // Set when the settings exist but cannot be used (unreadable, not a
  // regular file, cut short, a line that is no INI) or the program cannot
  // tell where they are: the caller must refuse every update, since what
  // the file would have said (the keys above all) is unknown.
  std::string settings_error;

  bool checks_product() const {
    return !public_keys.empty() || !channels.empty() || !version.empty();
  }
};

// Parses a PublicKeys value: base64 keys separated by commas, blanks
// ignored, empty entries skipped. False with `error` naming the first entry
// that is not a 32-byte key.
bool ParsePublicKeys(const std::string& text, std::vector<PublicKey>* keys, std::string* error);

// Reads [Update] of the INI file at `path`. A KeepPrevious or
// HealthCheckSeconds that is not a number keeps its default. A missing file
// or section gives empty settings; keys compiled in (the ZAV_TRUSTED_KEYS
// build option) are always part of public_keys. An empty `path` (the
// program's own path unknown) or a file that exists but cannot be read
// whole and parsed sets settings_error.
UpdateSettings ReadUpdateSettings(const std::string& path);

// The INI file beside the running program: its own path (from
// /proc/self/exe, not from the command line) with ".ini" appended, as it was
// at the first call; empty when that path cannot be read (no /proc). The
// program's file may be replaced later (a recovery that puts the old updater
// back over the running one), and the link would then name a deleted file.
std::string SettingsPathOfThisProgram();
