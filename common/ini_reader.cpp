// SPDX-License-Identifier: MIT
#include "common/ini_reader.h"

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "common/errors.h"
#include "common/raii.h"
#include "common/tokenizer.h"

namespace {

constexpr const char* kDefaultSection = "Strings";

// Index of `name` among the first `key_count` keys of the block, or -1.
int find_key(const char* keys, int key_count, const char* name) {
  const char* key = keys;
  for (int i = 0; i < key_count && *key; ++i) {
    if (strcmp(key, name) == 0) return i;
    key += strlen(key) + 1;
  }
  return -1;
}

// `line` starts just after the '['. True when it names `section` with
// nothing but blanks after the closing bracket (which may be missing).
bool header_opens_section(char* line, const char* section) {
  char* cursor = line;
  if (!next_token("]", &cursor)) return false;
  if (next_token(" \t", &cursor)) return false;
  // The name must start right after '[': "[]Strings" names nothing.
  return strcmp(line, section) == 0;
}

void copy_value(char* slot, const char* value) { snprintf(slot, kIniValueSize, "%s", value); }

// Reads the whole of `fp` into a buffer of its size + 1 + `extra` bytes,
// NUL-terminated after the text; *size_out is the text's length.
int read_whole_file(FILE* fp, int extra, UniqueMalloc<char>* text, size_t* size_out) {
  struct stat st;
  if (fstat(fileno(fp), &st) != 0 || !S_ISREG(st.st_mode)) return ERR_READ;
  if (fseek(fp, 0, SEEK_END) != 0) return ERR_READ;
  long size = ftell(fp);
  if (size <= 0) return ERR_READ;
  if (size > LONG_MAX - 1 - extra) return ERR_STRINGS_MEMORY;

  text->reset(static_cast<char*>(malloc(static_cast<size_t>(size) + 1 + extra)));
  if (!*text) return ERR_STRINGS_MEMORY;
  if (fseek(fp, 0, SEEK_SET) != 0) return ERR_READ;
  if (fread(text->get(), 1, size, fp) != static_cast<size_t>(size)) return ERR_READ;
  text->get()[size] = '\0';
  *size_out = static_cast<size_t>(size);
  return OK;
}

}  // namespace

int read_strings_from_text(char* text, const char* keys, int key_count,
                           char (*values)[kIniValueSize], const char* section, bool* found) {
  if (!section) section = kDefaultSection;
  for (int i = 0; i < key_count; ++i) found[i] = false;

  bool in_section = false;
  char* cursor = text;
  while (char* line = next_token("\r\n", &cursor)) {
    if (line[0] == ';' || line[0] == '#') continue;
    line += strspn(line, " \t");
    if (*line == '\0') continue;
    if (*line == '[') {
      in_section = header_opens_section(line + 1, section);
      continue;
    }
    // A line starting with '=' has an empty key, which is never wanted.
    if (!in_section || *line == '=') continue;

    char* value = line;
    if (!next_token("=", &value) || !value) continue;  // no '=': no value
    int index = find_key(keys, key_count, line);
    if (index < 0) continue;
    copy_value(values[index], value);
    found[index] = true;
  }

  for (int i = 0; i < key_count; ++i) {
    if (!found[i]) return ERR_PARSE;
  }
  return OK;
}

int read_strings(const char* path, const char* keys, int key_count, char (*values)[kIniValueSize],
                 const char* section) {
  if (key_count < 0) key_count = 0;
  UniqueFile fp(fopen(path, "r"));
  if (!fp) return ERR_READ;

  // The found flags live behind the text, so parsing needs no second buffer.
  UniqueMalloc<char> text;
  size_t size = 0;
  int rv = read_whole_file(fp.get(), key_count, &text, &size);
  if (rv != OK) return rv;
  bool* found = reinterpret_cast<bool*>(text.get() + size + 1);
  return read_strings_from_text(text.get(), keys, key_count, values, section, found);
}

int read_progress_strings(const char* path, ProgressStrings* strings) {
  char values[2][kIniValueSize] = {};
  int rv = read_strings(path, "Title\0Info\0", 2, values, nullptr);
  copy_value(strings->title, values[0]);
  copy_value(strings->info, values[1]);
  return rv;
}
