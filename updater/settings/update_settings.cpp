// SPDX-License-Identifier: MIT
#include "updater/settings/update_settings.h"

#include <unistd.h>

#include "archive/kab_signature.h"
#include "common/errors.h"
#include "common/ini_reader.h"

namespace {

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

#ifndef ZAV_TRUSTED_KEYS
#define ZAV_TRUSTED_KEYS ""
#endif
// Keys built into the program; a settings file can add keys but not take
// these away.
constexpr char kCompiledKeys[] = ZAV_TRUSTED_KEYS;

// A whole non-negative number of at most a day; anything else is 0.
int ParseSeconds(const std::string& text) {
  if (text.empty() || text.size() > 5 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return 0;
  }
  const int seconds = std::stoi(text);
  return seconds <= 86400 ? seconds : 0;
}

}  // namespace

bool ParsePublicKeys(const std::string& text, std::vector<PublicKey>* keys, std::string* error) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    const std::string entry = Trim(text.substr(start, comma - start));
    start = comma + 1;
    if (entry.empty()) continue;
    PublicKey key;
    if (kab_key_from_base64(entry.c_str(), key.data()) != 0) {
      *error = "not a base64 Ed25519 public key: \"" + entry + "\"";
      return false;
    }
    keys->push_back(key);
  }
  return true;
}

UpdateSettings ReadUpdateSettings(const std::string& path) {
  UpdateSettings settings;
  ParsePublicKeys(kCompiledKeys, &settings.public_keys, &settings.key_error);

  // Each key on its own: a missing key would otherwise leave the others
  // unread.
  auto value_of = [&path](const char* key) -> std::string {
    char value[1][kIniValueSize] = {};
    std::string keys = std::string(key) + '\0';
    if (read_strings(path.c_str(), keys.c_str(), 1, value, "Update") != OK) return {};
    return Trim(value[0]);
  };
  std::string error;
  if (!ParsePublicKeys(value_of("PublicKeys"), &settings.public_keys, &error) &&
      settings.key_error.empty()) {
    settings.key_error = error;
  }
  settings.channels = value_of("Channels");
  settings.version = value_of("Version");
  settings.keep_previous = value_of("KeepPrevious") != "0";
  settings.health_check_seconds = ParseSeconds(value_of("HealthCheckSeconds"));
  return settings;
}

std::string SettingsPathOfThisProgram() {
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return {};
  return std::string(buffer, static_cast<size_t>(n)) + ".ini";
}
