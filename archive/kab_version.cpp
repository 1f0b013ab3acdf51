// SPDX-License-Identifier: MIT
// Version strings: dot-separated parts, each a number, an optional label
// with its own number, and an optional suffix.
#include "archive/kab_version.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/raii.h"

namespace {

// strtol in base 10, clamped to the range of int; `end` gets the first
// character not read.
int ReadNumber(const char* text, char** end) {
  long value = strtol(text, end, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// Fills label, label_number and suffix from what follows the part's number.
void ParseLabel(char* rest, VersionPart* part) {
  if (*rest == '\0') return;
  if (*rest == '+') {
    // "1+" reads as "2pre": just before the next number.
    if (part->number < INT_MAX) ++part->number;
    part->label = "pre";
    part->label_len = 3;
    return;
  }
  part->label = rest;
  size_t label_len = strcspn(rest, "0123456789+-");
  part->label_len = static_cast<int>(label_len);
  if (rest[label_len] == '\0') return;
  char* end = nullptr;
  part->label_number = ReadNumber(rest + label_len, &end);
  if (*end != '\0') part->suffix = end;
}

// <0, 0 or >0 as label a sorts before, with or after label b; an absent
// label sorts after any present one.
int CompareLabels(const VersionPart& a, const VersionPart& b) {
  if (!a.label && !b.label) return 0;
  if (!a.label) return 1;
  if (!b.label) return -1;
  int common = a.label_len < b.label_len ? a.label_len : b.label_len;
  for (int i = 0; i < common; ++i) {
    auto ca = static_cast<signed char>(a.label[i]);
    auto cb = static_cast<signed char>(b.label[i]);
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return a.label_len - b.label_len;
}

int CompareSuffixes(const VersionPart& a, const VersionPart& b) {
  if (!a.suffix && !b.suffix) return 0;
  if (!a.suffix) return 1;
  if (!b.suffix) return -1;
  return strcmp(a.suffix, b.suffix);
}

int Sign(int value) { return (value > 0) - (value < 0); }

int CompareParts(const VersionPart& a, const VersionPart& b) {
  if (a.number != b.number) return a.number < b.number ? -1 : 1;
  if (int labels = CompareLabels(a, b)) return Sign(labels);
  if (a.label_number != b.label_number) return a.label_number < b.label_number ? -1 : 1;
  return Sign(CompareSuffixes(a, b));
}

}  // namespace

extern "C" {

char* parse_version_part(char* cursor, VersionPart* part) {
  *part = VersionPart{};
  if (!cursor) return nullptr;
  char* dot = strchr(cursor, '.');
  if (dot) *dot = '\0';
  if (strcmp(cursor, "*") == 0) {
    part->number = INT_MAX;
  } else {
    char* rest = nullptr;
    part->number = ReadNumber(cursor, &rest);
    ParseLabel(rest, part);
  }
  return dot && dot[1] != '\0' ? dot + 1 : nullptr;
}

int compare_versions(const char* a, const char* b) {
  UniqueMalloc<char> copy_a(strdup(a));
  UniqueMalloc<char> copy_b(strdup(b));
  if (!copy_a || !copy_b) return 1;
  char* cursor_a = copy_a.get();
  char* cursor_b = copy_b.get();
  while (true) {
    VersionPart part_a;
    VersionPart part_b;
    cursor_a = parse_version_part(cursor_a, &part_a);
    cursor_b = parse_version_part(cursor_b, &part_b);
    if (int order = CompareParts(part_a, part_b)) return order;
    if (!cursor_a && !cursor_b) return 0;
  }
}

}  // extern "C"
