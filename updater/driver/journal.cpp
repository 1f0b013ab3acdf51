// SPDX-License-Identifier: MIT
#include "updater/driver/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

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

// One line of the journal.
struct Entry {
  enum Kind { kFile, kNewDir, kRemovedDir, kKeptDir } kind;
  std::string path;  // relative to the installation
  bool existed = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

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
  }
  return "";
}

bool ParseEntry(const std::string& line, Entry* entry) {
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

bool Missing(const char* path) {
  struct stat status;
  return lstat(path, &status) != 0 && errno == ENOENT;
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
    if (!file || !seen.insert(file).second) continue;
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
  }
  return OK;
}

// fsync of a directory, so that the names created or removed in it last.
bool SyncDir(const char* dir) {
  UniqueFd fd(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd && fsync(fd.get()) == 0;
}

bool ReadWhole(const std::string& path, std::string* text) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  return fd && ReadAll(fd.get(), text);
}

bool SameFile(const std::string& path, const Entry& entry) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 && status.st_dev == entry.dev &&
         status.st_ino == entry.ino;
}

// Back to the old installation: every backup of this update over its file
// (a backup is this update's only when it is the very file the journal
// recorded), every file the update created removed, every directory it
// created removed when empty (deepest first).
void RollBack(const std::string& root, const std::vector<Entry>& entries) {
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    std::string path = root + "/" + entry->path;
    if (entry->kind == Entry::kNewDir) {
      rmdir(path.c_str());
    } else if (entry->kind == Entry::kFile && entry->existed) {
      std::string backup = install_layout::BackupName(path);
      if (SameFile(backup, *entry)) move_entry(backup.c_str(), path.data());
    } else if (entry->kind == Entry::kFile && !Missing(path.c_str())) {
      // A new file, link or (by now empty) directory.
      if (!NotADirectory(path.c_str())) {
        rmdir(path.c_str());
      } else {
        ensure_remove(path.c_str());
      }
    }
  }
}

// Forward to the new installation: the new files are all on disk (the
// commit mark says so); what is left is deleting this update's backups and
// removing the directories the update removes.
void Complete(const std::string& root, const std::vector<Entry>& entries) {
  for (const Entry& entry : entries) {
    if (entry.kind != Entry::kFile || !entry.existed) continue;
    std::string backup = install_layout::BackupName(root + "/" + entry.path);
    // A directory that a file or link took the place of went whole.
    if (SameFile(backup, entry)) ensure_remove_recursive(backup.c_str());
  }
  for (const Entry& entry : entries) {
    if (entry.kind == Entry::kRemovedDir) rmdir((root + "/" + entry.path).c_str());
  }
  // An empty directory of the new version that a removal of the old one's
  // list took: made again, as the action's own Finish does.
  for (const Entry& entry : entries) {
    if (entry.kind == Entry::kKeptDir) mkdir((root + "/" + entry.path).c_str(), 0755);
  }
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;  // a last line without its newline was cut: left out
}

// Deletes the journal after the recovered state was flushed.
bool DeleteJournal(const char* dir, const std::string& path) {
  if (flush_file_system(dir) != 0) return false;
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    LOG("journal: failed to delete: %s, err: %d", path.c_str(), errno);
    return false;
  }
  return SyncDir(dir);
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

int Journal::Begin(const ActionList& list) {
  std::vector<Entry> entries;
  int rv = CollectEntries(list, &entries);
  if (rv != OK) return rv;
  changes_ = ChangesOf(entries);
  std::string text = std::string(kHeader) + "\n";
  for (const Entry& entry : entries) text += Format(entry);
  text += std::string(kEnd) + "\n";

  UniqueFd fd(open(kJournalName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd || !WriteAll(fd.get(), text) || fsync(fd.get()) != 0 || !SyncDir(".")) {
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
  if (!ReadWhole(path, &text)) {
    if (errno == ENOENT || errno == ENOTDIR) return Recovery::kNothingFound;
    LOG("journal: failed to read: %s, err: %d", path.c_str(), errno);
    return Recovery::kFailed;
  }
  LOG("found the journal of an interrupted update: %s", path.c_str());
  std::vector<std::string> lines = SplitLines(text);
  std::vector<Entry> entries;
  bool ended = false, committed = false, readable = !lines.empty() && lines[0] == kHeader;
  for (size_t i = 1; readable && i < lines.size(); ++i) {
    if (ended) {
      committed = lines[i] == kCommit;
      break;
    }
    if (lines[i] == kEnd) {
      ended = true;
      continue;
    }
    Entry entry;
    if (!ParseEntry(lines[i], &entry)) readable = false;
    entries.push_back(entry);
  }
  // A journal that never got its end line was not yet durable, and nothing
  // is changed before it is: there is nothing to undo.
  if (lines.empty() || (readable && !ended)) entries.clear();
  if (!lines.empty() && !readable) {
    LOG("journal: not a journal this updater can read: %s", path.c_str());
    return Recovery::kFailed;
  }
  if (committed) {
    Complete(install_dir, entries);
    // The store may still describe the version before the one completed
    // here, or be part made: a store is only trusted as its update left it.
    DropPreviousVersion(install_dir);
  } else {
    RollBack(install_dir, entries);
  }
  Recovery recovery = committed ? Recovery::kCompleted : Recovery::kRolledBack;
  LOG(committed ? "recovered an interrupted update: completed"
                : "recovered an interrupted update: rolled back");
  if (flush_file_system(install_dir) != 0) return Recovery::kFailed;
  if (before_delete) before_delete(recovery);
  return DeleteJournal(install_dir, path) ? recovery : Recovery::kFailed;
}
