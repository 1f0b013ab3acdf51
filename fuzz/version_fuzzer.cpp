// SPDX-License-Identifier: MIT
// Version comparison: the input holds two version strings separated by a
// NUL byte. Besides running the parser, checks that the order is consistent:
// every version equals itself, and swapping the operands flips the sign.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "archive/kab.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t split = input.find('\0');
  std::string a = input.substr(0, split);
  std::string b = split == std::string::npos ? std::string() : input.substr(split + 1);
  b = b.c_str();  // a second NUL ends the second string

  int forward = compare_versions(a.c_str(), b.c_str());
  int backward = compare_versions(b.c_str(), a.c_str());
  if (forward < -1 || forward > 1 || forward != -backward) {
    fprintf(stderr, "inconsistent order: '%s' vs '%s' gives %d, swapped %d\n", a.c_str(), b.c_str(),
            forward, backward);
    abort();
  }
  if (compare_versions(a.c_str(), a.c_str()) != 0) {
    fprintf(stderr, "'%s' does not equal itself\n", a.c_str());
    abort();
  }
  return 0;
}
