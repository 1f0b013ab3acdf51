// SPDX-License-Identifier: MIT
// Journal parser: the journal of an interrupted update is read by a process
// that may run as root, and every path it accepts is then moved or removed.
// Beyond not crashing, a readable journal must only ever name relative
// paths without "..", and a temporary entry only the updater's own
// temporary names; an unreadable one must list nothing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/install_layout.h"
#include "updater/driver/journal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const JournalText journal = ParseJournal(text);
  if (!journal.readable && (journal.committed || !journal.entries.empty())) abort();
  for (const JournalEntry& entry : journal.entries) {
    const std::string_view path = entry.path;
    if (path.empty() || path[0] == '/' || path.find("..") != std::string_view::npos ||
        path.find('\0') != std::string_view::npos) {
      abort();
    }
    if (entry.kind == JournalEntry::kTemporary &&
        !path.ends_with(install_layout::kTemporarySuffix)) {
      abort();
    }
  }
  return 0;
}
