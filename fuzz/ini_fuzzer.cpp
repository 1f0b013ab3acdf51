// SPDX-License-Identifier: MIT
// INI strings reader: the progress window's two keys from the default
// section, and three keys from a named section.
#include <cstdint>
#include <cstring>

#include "common/ini_reader.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::MemoryFile input(data, size);
  if (input.path().empty()) return 0;

  ProgressStrings strings;
  memset(&strings, 0, sizeof strings);
  // Only crashes count here; the results are discarded.
  (void)read_progress_strings(input.path().c_str(), &strings);

  static const char kKeys[] = "Title\0Info\0Extra\0";
  char values[3][kIniValueSize] = {};
  (void)read_strings(input.path().c_str(), kKeys, 3, values, "Other");
  return 0;
}
