// SPDX-License-Identifier: MIT
#include "client/feed.h"

#include <sodium.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <regex>

#include "archive/kab_verify.h"

namespace zavc {
namespace {

constexpr char kDomain[] = "ZAV-FEED-ED25519-v1";

// Refuses empty names, names over 255 bytes, a leading dot (so "." and "..") and any character
// outside letters, digits, '.', '+', '-' and '_', which also keeps slashes out of the URL built
// from it.
bool PlainFileName(const std::string& name) {
  if (name.empty() || name.size() > 255 || name[0] == '.') return false;
  for (char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '+' || c == '-' || c == '_';
    if (!plain) return false;
  }
  return true;
}

bool LowerHex(const std::string& text, size_t length) {
  // Only lowercase digits count, so an uppercase digest is refused.
  return text.size() == length && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

bool VerifyFeedSignature(const std::string& json, const std::string& signatures,
                         const std::vector<Key>& trusted, std::string* why) {
  if (sodium_init() < 0) {
    *why = "cannot initialise the crypto library";
    return false;
  }
  // sizeof includes the terminating zero byte, so the signed message is the domain string, one
  // zero byte, then the feed text.
  std::string message(kDomain, sizeof(kDomain));
  message += json;
  bool trusted_line = false;
  size_t start = 0;
  // Each line is "<base64 key> <base64 signature>"; a last line without a newline is read too, and
  // malformed lines or lines by unknown keys are skipped.
  while (start < signatures.size()) {
    size_t end = signatures.find('\n', start);
    if (end == std::string::npos) end = signatures.size();
    const std::string line = signatures.substr(start, end - start);
    start = end + 1;
    const size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    Key key;
    if (kab_key_from_base64(line.substr(0, space).c_str(), key.data()) != 0) continue;
    bool known = false;
    for (const Key& k : trusted) known = known || k == key;
    if (!known) continue;
    trusted_line = true;
    unsigned char signature[crypto_sign_BYTES];
    size_t length = 0;
    const std::string text = line.substr(space + 1);
    if (sodium_base642bin(signature, sizeof(signature), text.data(), text.size(), nullptr, &length,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        length != sizeof(signature)) {
      continue;
    }
    if (crypto_sign_verify_detached(signature,
                                    reinterpret_cast<const unsigned char*>(message.data()),
                                    message.size(), key.data()) == 0) {
      // One valid signature by any trusted key is enough; later lines are not read.
      return true;
    }
  }
  *why = trusted_line ? "bad signature" : "no signature by a trusted key";
  return false;
}

bool ParseRfc3339(const std::string& text, int64_t* seconds) {
  // Only the UTC form ending in 'Z' matches; a fraction is accepted but dropped. Built once, on
  // the first call.
  static const std::regex form(R"((\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(\.\d+)?Z)");
  std::smatch m;
  if (!std::regex_match(text, m, form)) return false;
  struct tm t = {};
  t.tm_year = std::stoi(m[1]) - 1900;
  t.tm_mon = std::stoi(m[2]) - 1;
  t.tm_mday = std::stoi(m[3]);
  t.tm_hour = std::stoi(m[4]);
  t.tm_min = std::stoi(m[5]);
  t.tm_sec = std::stoi(m[6]);
  if (t.tm_mon > 11 || t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour > 23 || t.tm_min > 59 ||
      t.tm_sec > 60) {
    return false;
  }
  *seconds = static_cast<int64_t>(timegm(&t));
  return true;
}

bool ParseFeed(const std::string& text, Feed* feed, std::string* why) {
  using nlohmann::json;
  // With exceptions off, bad JSON yields a discarded value, which the object test below refuses.
  const json root = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!root.is_object()) {
    *why = "not a JSON object";
    return false;
  }
  auto string_field = [&](const char* name, std::string* out) {
    const auto it = root.find(name);
    // A present but empty string is refused like a missing one.
    if (it == root.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
      *why = std::string("no \"") + name + "\" string";
      return false;
    }
    *out = it->get<std::string>();
    return true;
  };
  std::string expires;
  if (!string_field("channel", &feed->channel) || !string_field("version", &feed->version) ||
      !string_field("expires", &expires)) {
    return false;
  }
  if (!ParseRfc3339(expires, &feed->expires)) {
    *why = "\"expires\" is not an RFC 3339 UTC time";
    return false;
  }
  const auto version = root.find("feed_version");
  // The value must be a non-negative integer.
  if (version == root.end() || !version->is_number_integer() || version->get<int64_t>() < 0) {
    *why = "no \"feed_version\" integer";
    return false;
  }
  feed->feed_version = version->get<int64_t>();
  // notes, critical and rollout are optional; an absent one leaves the Feed's own value, but a
  // present one of the wrong type refuses the whole feed.
  if (const auto notes = root.find("notes"); notes != root.end()) {
    if (!notes->is_string()) {
      *why = "\"notes\" is not a string";
      return false;
    }
    feed->notes = notes->get<std::string>();
  }
  if (const auto critical = root.find("critical"); critical != root.end()) {
    if (!critical->is_boolean()) {
      *why = "\"critical\" is not true or false";
      return false;
    }
    feed->critical = critical->get<bool>();
  }
  if (const auto rollout = root.find("rollout"); rollout != root.end()) {
    const auto percent = rollout->is_object() ? rollout->find("percent") : rollout->end();
    if (!rollout->is_object() || percent == rollout->end() || !percent->is_number_integer() ||
        percent->get<int64_t>() < 0 || percent->get<int64_t>() > 100) {
      *why = "\"rollout\" has no \"percent\" from 0 to 100";
      return false;
    }
    feed->rollout_percent = percent->get<int>();
  }
  const auto archives = root.find("archives");
  if (archives == root.end() || !archives->is_array()) {
    *why = "no \"archives\" list";
    return false;
  }
  for (const json& entry : *archives) {
    FeedArchive archive;
    // is_number_unsigned refuses negative sizes; a null "from" is treated like an absent one,
    // marking a full archive.
    const bool ok =
        entry.is_object() && entry.contains("file") && entry["file"].is_string() &&
        entry.contains("size") && entry["size"].is_number_unsigned() && entry.contains("sha256") &&
        entry["sha256"].is_string() &&
        (!entry.contains("from") || entry["from"].is_null() || entry["from"].is_string());
    // A single malformed entry refuses the whole feed; an empty list is accepted, and Check then
    // reports no archive.
    if (!ok) {
      *why = "an archive entry without file, size and sha256";
      return false;
    }
    archive.file = entry["file"].get<std::string>();
    archive.size = entry["size"].get<uint64_t>();
    archive.sha256 = entry["sha256"].get<std::string>();
    if (entry.contains("from") && entry["from"].is_string())
      archive.from = entry["from"].get<std::string>();
    if (!PlainFileName(archive.file)) {
      *why = "archive name \"" + archive.file + "\" is not a plain file name";
      return false;
    }
    if (!LowerHex(archive.sha256, 64)) {
      *why = "archive " + archive.file + " has no SHA-256 of 64 hex digits";
      return false;
    }
    feed->archives.push_back(std::move(archive));
  }
  return true;
}

}  // namespace zavc
