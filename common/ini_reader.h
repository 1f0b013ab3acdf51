// SPDX-License-Identifier: MIT
// Reads strings from a section of an INI file: the progress window's texts,
// the tools' and the updater's settings.
#pragma once

constexpr int kIniValueSize = 600;

struct ProgressStrings {
  char title[kIniValueSize];
  char info[kIniValueSize];
};

// Fills values[i] for the i-th of `key_count` keys (a block of consecutive
// NUL-terminated strings ended by an empty one) from the section `section`
// (null: "Strings"). OK, ERR_READ, ERR_STRINGS_MEMORY or ERR_PARSE (a key
// not found).
[[nodiscard]] int read_strings(const char* path, const char* keys, int key_count,
                               char (*values)[kIniValueSize], const char* section);

// The parser behind read_strings, on text already in memory: `text` is a
// writable NUL-terminated buffer that is cut up in place; `found` is scratch
// for `key_count` flags. Values are cut to 599 bytes; a slot whose key is
// missing keeps its contents; a repeated key keeps its last value. OK, or
// ERR_PARSE when a key has no value in the section.
[[nodiscard]] int read_strings_from_text(char* text, const char* keys, int key_count,
                                         char (*values)[kIniValueSize], const char* section,
                                         bool* found);

// Reads Title and Info from the section Strings.
[[nodiscard]] int read_progress_strings(const char* path, ProgressStrings* strings);
