// SPDX-License-Identifier: MIT
#include "updater/driver/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/dir_files.h"
#include "common/errors.h"
#include "common/install_layout.h"
#include "common/raii.h"
#include "common/text_records.h"
#include "common/update_log.h"
#include "updater/actions.h"
#include "updater/fileops.h"
#include "updater/previous/previous.h"

namespace {

constexpr char kHeader[] = "zav-journal 1";
constexpr char kEnd[] = "end";
constexpr char kCommit[] = "commit";

using Entry = JournalEntry;

std::string Format(const Entry& entry) {
  switch (entry.kind) {
    case Entry::kFile:
      return "file " + std::to_string(entry.existed) + " " + std::to_string(entry.dev) + " " +
             std::to_string(entry.ino) + " " + EscapeField(entry.path) + "\n";
    case Entry::kNewDir:
      return "dir " + EscapeField(entry.path) + "\n";
    case Entry::kRemovedDir:
      return "rmdir " + EscapeField(entry.path) + "\n";
    case Entry::kKeptDir:
      return "keepdir " + EscapeField(entry.path) + "\n";
    case Entry::kTemporary:
      return "temp " + EscapeField(entry.path) + "\n";
  }
  return "";
}

bool ParseEntryText(const std::string& line, Entry* entry);

// A path the journal may name: relative to the installation and never
// above it. What it leads to is resolved again beneath the installation.
bool ConfinedPath(const std::string& path) {
  return !path.empty() && path[0] != '/' && path.find("..") == std::string::npos &&
         path.find('\0') == std::string::npos;
}

bool ParseEntry(const std::string& line, Entry* entry) {
  return ParseEntryText(line, entry) && ConfinedPath(entry->path);
}

bool ParseEntryText(const std::string& line, Entry* entry) {
  if (line.rfind("dir ", 0) == 0) {
    *entry = {Entry::kNewDir, UnescapeField(line.substr(4))};
    return true;
  }
  if (line.rfind("rmdir ", 0) == 0) {
    *entry = {Entry::kRemovedDir, UnescapeField(line.substr(6))};
    return true;
  }
  if (line.rfind("keepdir ", 0) == 0) {
    *entry = {Entry::kKeptDir, UnescapeField(line.substr(8))};
    return true;
  }
  if (line.rfind("temp ", 0) == 0) {
    *entry = {Entry::kTemporary, UnescapeField(line.substr(5))};
    // Recovery deletes it: only ever one of the updater's own names.
    return std::string_view(entry->path).ends_with(install_layout::kTemporarySuffix);
  }
  int existed = 0;
  unsigned long long dev = 0, ino = 0;
  int consumed = 0;
  if (sscanf(line.c_str(), "file %d %llu %llu %n", &existed, &dev, &ino, &consumed) != 3 ||
      consumed == 0) {
    return false;
  }
  *entry = {Entry::kFile, UnescapeField(line.substr(consumed)), existed != 0,
            static_cast<dev_t>(dev), static_cast<ino_t>(ino)};
  return true;
}

// What Execute will have to make a directory: nothing there, or a file or
// link that an earlier action of the list moves away first.
bool NotADirectory(const char* path) {
  struct stat status;
  return lstat(path, &status) != 0 || !S_ISDIR(status.st_mode);
}

// The journal's entries for a prepared list: each changed file once, with
// its identity, the missing directories above it (shallowest first), the
// directories Finish removes and those that must stay, in list order.
int CollectEntries(const ActionList& list, std::vector<Entry>* entries) {
  std::set<std::string> seen;
  for (const Action* action = list.head; action; action = action->next) {
    for (const char* path : {action->RemovedDir(), action->KeptDir(), action->ChangedFile()}) {
      if (path && IsInPreviousStore(path)) {
        LOG("journal: the update may not change the previous version's store: %s", path);
        return ERR_FILE_OPERATION;
      }
    }
    if (const char* dir = action->RemovedDir()) entries->push_back({Entry::kRemovedDir, dir});
    if (const char* dir = action->KeptDir()) entries->push_back({Entry::kKeptDir, dir});
    const char* file = action->ChangedFile();
    if (!file) continue;
    // Recorded after its file, so that a rollback (which goes backwards)
    // removes it before the directories above it.
    const char* temporary = action->TemporaryFile();
    if (!seen.insert(file).second) {
      if (temporary && seen.insert(std::string("\n") + temporary).second) {
        entries->push_back({Entry::kTemporary, temporary});
      }
      continue;
    }
    if (!strcmp(file, kJournalName)) {
      LOG("journal: the update may not change its own journal: %s", file);
      return ERR_FILE_OPERATION;
    }
    std::string path = file;
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      std::string dir = path.substr(0, slash);
      if (!dir.empty() && NotADirectory(dir.c_str()) && seen.insert(dir + "/").second) {
        entries->push_back({Entry::kNewDir, dir});
      }
    }
    Entry entry{Entry::kFile, path};
    struct stat status;
    if (lstat(file, &status) == 0) {
      entry.existed = true;
      entry.dev = status.st_dev;
      entry.ino = status.st_ino;
    }
    entries->push_back(entry);
    if (temporary && seen.insert(std::string("\n") + temporary).second) {
      entries->push_back({Entry::kTemporary, temporary});
    }
  }
  return OK;
}

// The recovery's steps work beneath the working directory (the
// installation), resolved as the actions resolve theirs: a link on the way
// that leads out of the installation fails the step instead of being
// followed.
bool SameFile(const std::string& path, const Entry& entry) {
  struct stat status;
  return lstat_beneath(path.c_str(), &status) == 0 && status.st_dev == entry.dev &&
         status.st_ino == entry.ino;
}

bool MissingBeneath(const std::string& path) {
  struct stat status;
  return lstat_beneath(path.c_str(), &status) != 0 && errno == ENOENT;
}

bool DirectoryBeneath(const std::string& path) {
  struct stat status;
  return lstat_beneath(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Moves `from` to `to`, both beneath the working directory, replacing a
// file, link or empty directory that stands at `to`.
void MoveBeneath(const std::string& from, const std::string& to) {
  if (make_parents_beneath(to.c_str()) != OK) return;
  BeneathParent source, destination;
  if (source.Resolve(from.c_str()) != 0 || destination.Resolve(to.c_str()) != 0) {
    LOG("journal: path leads outside the installation: %s", to.c_str());
    return;
  }
  if (renameat(source.fd(), source.leaf(), destination.fd(), destination.leaf()) == 0) return;
  if (unlinkat(destination.fd(), destination.leaf(), 0) != 0) {
    unlinkat(destination.fd(), destination.leaf(), AT_REMOVEDIR);
  }
  if (renameat(source.fd(), source.leaf(), destination.fd(), destination.leaf()) != 0) {
    LOG("journal: failed to move %s back to %s, err: %d", from.c_str(), to.c_str(), errno);
  }
}

// A new entry written under its temporary name that never took its path's
// place (a directory there is not one the updater writes: left alone).
void RemoveTemporary(const std::string& path) {
  // Best effort, as all of a rollback's cleanup: remove_beneath logs a
  // failure, and what stays is a name the updater keeps for itself.
  if (!MissingBeneath(path) && !DirectoryBeneath(path))
    static_cast<void>(remove_beneath(path.c_str()));
}

// Back to the old installation: every backup of this update over its file
// (a backup is this update's only when it is the very file the journal
// recorded), every file the update created removed, every directory it
// created removed when empty (deepest first).
void RollBack(const std::vector<Entry>& entries) {
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    const std::string& path = entry->path;
    if (entry->kind == Entry::kNewDir) {
      // Only an empty directory goes; one that is not stays, as it should.
      static_cast<void>(rmdir_beneath(path.c_str()));
    } else if (entry->kind == Entry::kTemporary) {
      RemoveTemporary(path);
    } else if (entry->kind == Entry::kFile && entry->existed) {
      std::string backup = install_layout::BackupName(path);
      // The backup and the path may still be two names of the old file (the
      // update was cut before its rename): then the backup name simply goes.
      if (SameFile(backup, *entry)) {
        if (SameFile(path, *entry)) {
          // The old file stays at its path either way; a failure is logged.
          static_cast<void>(remove_beneath(backup.c_str()));
        } else {
          MoveBeneath(backup, path);
        }
      }
    } else if (entry->kind == Entry::kFile && !MissingBeneath(path)) {
      // A new file, link or (by now empty) directory.
      // Best effort: a new entry that cannot go is logged and left.
      if (DirectoryBeneath(path)) {
        static_cast<void>(rmdir_beneath(path.c_str()));
      } else {
        static_cast<void>(remove_beneath(path.c_str()));
      }
    }
  }
}

// Forward to the new installation: the new files are all on disk (the
// commit mark says so); what is left is deleting this update's backups and
// removing the directories the update removes.
void Complete(const std::vector<Entry>& entries) {
  for (const Entry& entry : entries) {
    if (entry.kind == Entry::kTemporary) RemoveTemporary(entry.path);
    if (entry.kind != Entry::kFile || !entry.existed) continue;
    std::string backup = install_layout::BackupName(entry.path);
    // A directory that a file or link took the place of went whole.
    // The update is committed; a backup that stays is only clutter (logged).
    if (SameFile(backup, entry)) static_cast<void>(remove_tree_beneath(backup.c_str()));
  }
  for (const Entry& entry : entries) {
    // Only an empty directory goes, as when the update finished itself.
    if (entry.kind == Entry::kRemovedDir) static_cast<void>(rmdir_beneath(entry.path.c_str()));
  }
  // An empty directory of the new version that a removal of the old one's
  // list took: made again, as the action's own Finish does.
  for (const Entry& entry : entries) {
    if (entry.kind != Entry::kKeptDir) continue;
    BeneathParent parent;
    if (parent.Resolve(entry.path.c_str()) == 0) mkdirat(parent.fd(), parent.leaf(), 0755);
  }
}

// Runs `steps` with the installation as the working directory, then goes
// back to the one before; false when either change fails.
template <typename Steps>
bool InInstallation(const char* install_dir, Steps steps) {
  UniqueFd before(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!before || chdir(install_dir) != 0) return false;
  steps();
  return fchdir(before.get()) == 0;
}

// Says in the log and on the standard error why the journal at `path` is
// not used; recovery then does nothing and the update stops.
void RefuseJournal(const std::string& path, const char* why) {
  LOG("journal: refused: %s: %s; nothing was recovered", path.c_str(), why);
  fprintf(stderr, "updater: the journal %s is refused: %s; nothing was recovered\n", path.c_str(),
          why);
}

// Why the journal on `fd` is not to be trusted, or null: only a regular
// file of the updater's own user that nobody else may write is one that
// this updater wrote.
const char* JournalRefusal(int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0) return "it cannot be examined";
  if (!S_ISREG(status.st_mode)) return "it is not a regular file";
  if (status.st_uid != geteuid()) return "it is not owned by the updater's user";
  if (status.st_mode & (S_IWGRP | S_IWOTH)) return "others may write it";
  return nullptr;
}

// Says in the log and on the standard error why recovery stopped short:
// run as `updater --recover`, no log is open, and the caller must still
// learn what went wrong.
void RecoveryFailed(const std::string& path, const char* what, int error) {
  LOG("journal: %s: %s, err: %d", what, path.c_str(), error);
  fprintf(stderr, "updater: recovery failed: %s: %s, err: %d\n", what, path.c_str(), error);
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1) {
    lines.emplace_back(text.substr(start, end - start));
  }
  return lines;  // a last line without its newline was cut: left out
}

// Deletes the journal after the recovered state was flushed.
bool DeleteJournal(const char* dir, const std::string& path) {
  if (flush_file_system(dir) != 0) return false;
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return false;
  return SyncDirectory(dir);
}

// The journal's entries as the previous version's store wants them.
UpdateChanges ChangesOf(const std::vector<Entry>& entries) {
  UpdateChanges changes;
  for (const Entry& entry : entries) {
    if (entry.kind == Entry::kFile) {
      changes.changed.push_back({entry.path, entry.existed, entry.dev, entry.ino});
    } else if (entry.kind == Entry::kNewDir) {
      changes.new_dirs.push_back(entry.path);
    } else if (entry.kind == Entry::kRemovedDir) {
      changes.removed_dirs.push_back(entry.path);
    }
  }
  return changes;
}

}  // namespace

JournalText ParseJournal(std::string_view text) {
  JournalText journal;
  std::vector<std::string> lines = SplitLines(text);
  journal.readable = lines.empty() || lines[0] == kHeader;
  bool ended = false;
  for (size_t i = 1; journal.readable && i < lines.size(); ++i) {
    if (ended) {
      journal.committed = lines[i] == kCommit;
      break;
    }
    if (lines[i] == kEnd) {
      ended = true;
      continue;
    }
    Entry entry;
    journal.readable = ParseEntry(lines[i], &entry);
    if (journal.readable) journal.entries.push_back(entry);
  }
  // A journal that never got its end line was not yet durable, and nothing
  // is changed before it is: there is nothing to undo. An unreadable one is
  // used for nothing.
  if (!ended || !journal.readable) journal.entries.clear();
  return journal;
}

int Journal::Begin(const ActionList& list) {
  std::vector<Entry> entries;
  int rv = CollectEntries(list, &entries);
  if (rv != OK) return rv;
  changes_ = ChangesOf(entries);
  std::string text = std::string(kHeader) + "\n";
  for (const Entry& entry : entries) text += Format(entry);
  text += std::string(kEnd) + "\n";

  UniqueFd fd(open(kJournalName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd || !WriteAll(fd.get(), text) || fsync(fd.get()) != 0 || !SyncDirectory(".")) {
    LOG("journal: failed to write: %s, err: %d", kJournalName, errno);
    unlink(kJournalName);
    return ERR_WRITE;
  }
  begun_ = true;
  return OK;
}

int Journal::MarkCommitted() {
  if (!begun_) return OK;
  // Every new file reaches the disk before the mark that says so.
  if (flush_file_system(".") != 0) return ERR_WRITE;
  UniqueFd fd(open(kJournalName, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
  struct stat status;
  if (!fd || fstat(fd.get(), &status) != 0) {
    LOG("journal: failed to open: %s, err: %d", kJournalName, errno);
    return ERR_WRITE;
  }
  if (WriteAll(fd.get(), std::string(kCommit) + "\n") && fsync(fd.get()) == 0) return OK;
  LOG("journal: failed to mark the update committed, err: %d", errno);
  // A mark that may have reached the disk would make a recovery complete
  // what the rollback now undoes: cut it off again.
  if (ftruncate(fd.get(), status.st_size) != 0 || fsync(fd.get()) != 0) {
    LOG("journal: failed to take back the commit mark, err: %d", errno);
  }
  return ERR_WRITE;
}

int Journal::End() {
  if (!begun_) return OK;
  begun_ = false;
  return DeleteJournal(".", kJournalName) ? OK : ERR_WRITE;
}

Recovery RecoverInterruptedUpdate(const char* install_dir,
                                  const std::function<void(Recovery)>& before_delete) {
  std::string path = std::string(install_dir) + "/" + kJournalName;
  std::string text;
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) return Recovery::kNothingFound;
    if (errno == ELOOP) {
      RefuseJournal(path, "it is a link");
    } else {
      RecoveryFailed(path, "failed to read", errno);
    }
    return Recovery::kFailed;
  }
  if (const char* refusal = JournalRefusal(fd.get())) {
    RefuseJournal(path, refusal);
    return Recovery::kFailed;
  }
  if (!ReadAll(fd.get(), &text)) {
    RecoveryFailed(path, "failed to read", errno);
    return Recovery::kFailed;
  }
  fd.reset();
  LOG("found the journal of an interrupted update: %s", path.c_str());
  const JournalText journal = ParseJournal(text);
  if (!journal.readable) {
    RefuseJournal(path, "it is not a journal this updater can read");
    return Recovery::kFailed;
  }
  const std::vector<Entry>& entries = journal.entries;
  const bool committed = journal.committed;
  if (!InInstallation(install_dir, [&] { committed ? Complete(entries) : RollBack(entries); })) {
    RecoveryFailed(install_dir, "cannot enter the installation", errno);
    return Recovery::kFailed;
  }
  // The store may still describe the version before the one completed
  // here, or be part made: a store is only trusted as its update left it.
  // A store that cannot be dropped is logged by DropPreviousVersion.
  if (committed) static_cast<void>(DropPreviousVersion(install_dir));
  Recovery recovery = committed ? Recovery::kCompleted : Recovery::kRolledBack;
  LOG(committed ? "recovered an interrupted update: completed"
                : "recovered an interrupted update: rolled back");
  if (flush_file_system(install_dir) != 0) {
    RecoveryFailed(install_dir, "failed to flush the recovered installation", errno);
    return Recovery::kFailed;
  }
  if (before_delete) before_delete(recovery);
  if (DeleteJournal(install_dir, path)) return recovery;
  RecoveryFailed(path, "failed to delete", errno);
  return Recovery::kFailed;
}
