// SPDX-License-Identifier: MIT
#include "updater/settings/update_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "archive/kab_verify.h"
#include "common/errors.h"
#include "common/ini_reader.h"
#include "common/raii.h"
#include "common/text_records.h"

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

// Why the settings file at `path` cannot be used, or empty when it is
// absent or readable whole with every line a section header, a setting, a
// comment or blank. A file whose last line has no line end was cut short
// (a partial copy, a full disk): whatever followed, a PublicKeys line
// perhaps, is unknown.
std::string SettingsFileProblem(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return {};
    return "the settings " + path + " cannot be opened: " + strerror(errno);
  }
  struct stat status;
  if (fstat(fd.get(), &status) != 0) return "the settings " + path + " cannot be examined";
  if (!S_ISREG(status.st_mode)) return "the settings " + path + " are not a regular file";
  std::string text;
  if (!ReadAll(fd.get(), &text)) {
    return "the settings " + path + " cannot be read: " + strerror(errno);
  }
  if (!text.empty() && text.back() != '\n') {
    return "the settings " + path + " end in the middle of a line";
  }
  size_t number = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    std::string line = Trim(text.substr(start, end - start));
    start = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line = Trim(line.substr(0, line.size() - 1));
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if ((line[0] == '[' && line.back() == ']') || line.find('=') != std::string::npos) continue;
    return "the settings " + path + " line " + std::to_string(number) +
           " is neither a section, a setting nor a comment";
  }
  return {};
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
  if (path.empty()) {
    settings.settings_error = "the updater cannot tell where its settings are (/proc/self/exe)";
    return settings;
  }
  settings.settings_error = SettingsFileProblem(path);
  if (!settings.settings_error.empty()) return settings;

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
  static const std::string path = [] {
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0) return std::string();
    return std::string(buffer, static_cast<size_t>(n)) + ".ini";
  }();
  return path;
}
