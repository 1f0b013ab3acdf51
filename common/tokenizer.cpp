// SPDX-License-Identifier: MIT
#include "common/tokenizer.h"

#include <cstring>

char* next_token(const char* delimiters, char** cursor) {
  if (!cursor || !*cursor || **cursor == '\0') return nullptr;

  // Example with "=": "==a=b" yields "a" and leaves *cursor at "b".
  char* token = *cursor + strspn(*cursor, delimiters);
  if (*token == '\0') {
    *cursor = token;
    return nullptr;
  }

  char* end = token + strcspn(token, delimiters);
  // A last token nulls *cursor; the next call then returns null.
  if (*end == '\0') {
    *cursor = nullptr;
  } else {
    *end = '\0';
    *cursor = end + 1;
  }
  return token;
}
