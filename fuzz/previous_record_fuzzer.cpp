// SPDX-License-Identifier: MIT
// The previous version's record: read by a process that may run as root,
// and what it lists is removed by a rollback. Beyond not crashing, a record
// that parses must read back the same after it is written again: the
// escaping may never let one field turn into another or into a line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "updater/previous/previous.h"

namespace {

bool Same(const PreviousRecord& a, const PreviousRecord& b) {
  return a.previous_version == b.previous_version && a.new_version == b.new_version &&
         a.added == b.added && a.removed_dirs == b.removed_dirs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  PreviousRecord record;
  if (!ParsePreviousRecord(text, &record)) return 0;
  const std::string written = FormatPreviousRecord(record);
  PreviousRecord again;
  if (!ParsePreviousRecord(written, &again) || !Same(record, again)) abort();
  // One line per field, plus the header and the end line.
  const size_t fields = 2 + record.added.size() + record.removed_dirs.size();
  size_t lines = 0;
  for (char c : written) lines += c == '\n';
  if (lines != fields + 2) abort();
  return 0;
}
