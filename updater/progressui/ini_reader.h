// Reads the progress window's strings from an INI file.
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
int read_strings(const char* path, const char* keys, int key_count, char (*values)[kIniValueSize],
                 const char* section);

// Reads Title and Info from the section Strings.
int read_progress_strings(const char* path, ProgressStrings* strings);
