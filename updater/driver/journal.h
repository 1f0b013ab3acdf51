// SPDX-License-Identifier: MIT
// The intent journal of a normal update, and the recovery that finishes an
// update that was killed or cut by a power loss.
//
// Before Execute changes the first file, the journal ".zav-journal" in the
// installation lists every path the update may change with the file's
// identity before the update (device and inode, which a backup keeps), the
// temporary names the new files are written under before their rename (a
// recovery removes what is left of them), the directories Execute may
// create and those Finish removes, and is flushed
// to disk with its directory. Once every new file is on disk a "commit" line
// is appended and flushed: the point of no return. The journal is deleted,
// durably, as the last step. Recovery reads it at the next start and rolls
// the installation back to exactly the old version (before the commit line)
// or forward to exactly the new one (after it).
//
// The journal lies in the installation because that is what it protects: it
// survives a lost update directory, and it is on the file system whose
// renames it describes. It exists only while an update holds the
// installation's lock and after every action's Prepare, so neither a
// precomplete removal nor a tree walk (both decided before) nor a staged
// copy (made only after recovery) can ever meet it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/install_layout.h"
#include "updater/previous/previous.h"

class ActionList;

// install_layout::kJournalName as a C string (a literal: terminated).
inline constexpr const char* kJournalName = install_layout::kJournalName.data();

// The journal of one update run in the working directory (the apply-to
// directory). Each step returns OK or a result code after logging.
class Journal {
 public:
  // Writes the journal for the prepared `list` and makes it durable. A
  // failure leaves no journal and nothing changed: the update must stop.
  [[nodiscard]] int Begin(const ActionList& list);
  // Flushes every new file, then appends the commit mark durably.
  [[nodiscard]] int MarkCommitted();
  // Flushes the outcome (committed or rolled back) and deletes the journal
  // durably. Nothing to do when Begin did not succeed.
  [[nodiscard]] int End();

  // What the journal lists, once Begin succeeded: the store of the
  // previous version is made from it.
  const UpdateChanges& changes() const { return changes_; }

 private:
  bool begun_ = false;
  UpdateChanges changes_;
};

// One line of a journal: a path relative to the installation and, for a
// file, the identity its old entry had.
struct JournalEntry {
  enum Kind { kFile, kNewDir, kRemovedDir, kKeptDir, kTemporary } kind = kFile;
  std::string path;
  bool existed = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

// What the bytes of a journal say.
struct JournalText {
  bool readable = false;   // false: no journal this updater wrote (refused)
  bool committed = false;  // the commit mark follows the end line
  // Empty when the end line never reached the disk: nothing was changed.
  std::vector<JournalEntry> entries;
};

// Parses a journal's bytes (read apart, from a file that was checked). Every
// entry of a readable journal names a relative path without "..", and a
// temporary entry only one of the updater's own temporary names; any other
// line makes the whole journal unreadable. An empty text (cut before its
// first line) is readable and lists nothing.
JournalText ParseJournal(std::string_view text);

enum class Recovery { kNothingFound, kRolledBack, kCompleted, kFailed };

// Looks for the journal of an interrupted update in `install_dir` and
// finishes that update: back to the old installation or forward to the new
// one, no backup of it left, journal deleted. Logs what it found and did.
// kFailed when the journal could not be read or deleted (it then stays for
// the next start). `before_delete` (may be null) runs once the installation
// is recovered and flushed, before the journal goes: what it records (the
// outcome in the status file) is then never missing while the journal is.
// Completing an update drops the previous version's store: it may still be
// the one of the version before, or only part made.
Recovery RecoverInterruptedUpdate(const char* install_dir,
                                  const std::function<void(Recovery)>& before_delete);
