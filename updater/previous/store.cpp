// SPDX-License-Identifier: MIT
// The store of the previous version: opening it safely, its record, the
// confirmation mark, and replacing or dropping it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "common/errors.h"
#include "common/raii.h"
#include "common/text_records.h"
#include "common/update_log.h"
#include "updater/fileops.h"
#include "updater/previous/previous.h"
#include "updater/previous/store_internal.h"

namespace {

constexpr char kHeader[] = "zav-previous 1";
constexpr char kEnd[] = "end";

}  // namespace

// The header line, then the two versions, then one line per added path and per removed directory,
// then the end line. Every value goes through EscapeField, so a path holding a newline cannot
// split its line or pose as the end line.
std::string FormatPreviousRecord(const PreviousRecord& record) {
  std::string text = std::string(kHeader) + "\n";
  text += "previous " + EscapeField(record.previous_version) + "\n";
  text += "new " + EscapeField(record.new_version) + "\n";
  for (const std::string& path : record.added) text += "added " + EscapeField(path) + "\n";
  for (const std::string& path : record.removed_dirs) text += "rmdir " + EscapeField(path) + "\n";
  return text + kEnd + "\n";
}

namespace {

// The prefix includes its trailing space, so "new" alone or "newer x" does not match "new ". A
// line shorter than the prefix compares unequal and is rejected by the caller.
bool StartsWith(const std::string& line, const char* prefix, std::string* rest) {
  size_t length = strlen(prefix);
  if (line.compare(0, length, prefix) != 0) return false;
  *rest = UnescapeField(line.substr(length));
  return true;
}

}  // namespace

// Fields are appended into `record`, so it must start empty. A repeated "previous" or "new" line
// keeps the last value. Bytes after the end line are never examined. Text lacking a final newline
// leaves its last line unread, so a record cut inside the end line fails too.
bool ParsePreviousRecord(std::string_view text, PreviousRecord* record) {
  size_t start = 0;
  bool first = true;
  for (size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1) {
    std::string line(text.substr(start, end - start)), rest;
    if (first) {
      if (line != kHeader) return false;
      first = false;
    } else if (line == kEnd) {
      return true;
    } else if (StartsWith(line, "previous ", &rest)) {
      record->previous_version = rest;
    } else if (StartsWith(line, "new ", &rest)) {
      record->new_version = rest;
    } else if (StartsWith(line, "added ", &rest)) {
      record->added.push_back(rest);
    } else if (StartsWith(line, "rmdir ", &rest)) {
      record->removed_dirs.push_back(rest);
    } else {
      return false;
    }
  }
  return false;  // cut before its end line
}

namespace {

// O_NOFOLLOW and the regular-file check make a link, directory or pipe named like the record count
// as no record rather than being read through.
bool ReadAllAt(int dir_fd, const char* name, std::string* text) {
  UniqueFd fd(openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status;
  if (!fd || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  return ReadAll(fd.get(), text);
}

bool Exists(int dir_fd, const char* name) {
  struct stat status;
  return fstatat(dir_fd, name, &status, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

namespace previous_store {

// A symbolic link in place of the directory fails to open instead of leading elsewhere.
UniqueFd OpenDirAt(int dir_fd, const char* name) {
  return UniqueFd(openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

UniqueFd OpenTrustedStore(const char* install_dir) {
  UniqueFd install(open(install_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!install) return UniqueFd();
  UniqueFd store = OpenDirAt(install.get(), kPreviousDirName);
  struct stat status;
  if (!store || fstat(store.get(), &status) != 0) return UniqueFd();
  // Anyone else who could write it could plant links or foreign files for a
  // rollback to install.
  if (status.st_uid != geteuid() || (status.st_mode & 077) != 0) {
    LOG("previous version: %s/%s is not the updater's own private directory; ignored", install_dir,
        kPreviousDirName);
    return UniqueFd();
  }
  return store;
}

// A missing entry counts as removed, so removing twice returns 0. Names are gathered before
// anything is unlinked, so readdir does not walk a directory that is changing under it. A failing
// child does not stop its siblings: as much as possible goes, and the result is -1.
int RemoveTreeAt(int dir_fd, const char* name) {
  struct stat status;
  if (fstatat(dir_fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -1;
  if (!S_ISDIR(status.st_mode)) return unlinkat(dir_fd, name, 0) == 0 || errno == ENOENT ? 0 : -1;
  UniqueFd dir = OpenDirAt(dir_fd, name);
  if (!dir) return -1;
  UniqueDir listing(fdopendir(dup(dir.get())));
  if (!listing) return -1;
  std::set<std::string> names;
  while (dirent* entry = readdir(listing.get())) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
      names.insert(entry->d_name);
    }
  }
  int rv = 0;
  for (const std::string& child : names) {
    if (RemoveTreeAt(dir.get(), child.c_str()) != 0) rv = -1;
  }
  if (unlinkat(dir_fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) rv = -1;
  return rv;
}

// A stale "<name>.new" from an earlier crash is unlinked first so that O_EXCL succeeds. The file
// is synced before the rename, so `name` never holds partial contents. The directory is synced
// after, so the rename survives a crash. False after that last step means the new file may already
// be in place.
bool WriteFileAtomically(int dir_fd, const char* name, const std::string& text) {
  std::string temp = std::string(name) + ".new";
  unlinkat(dir_fd, temp.c_str(), 0);
  UniqueFd fd(
      openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd || !WriteAll(fd.get(), text) || fsync(fd.get()) != 0 ||
      renameat(dir_fd, temp.c_str(), dir_fd, name) != 0) {
    unlinkat(dir_fd, temp.c_str(), 0);
    return false;
  }
  return fsync(dir_fd) == 0;
}

bool WriteRecord(int store_fd, const PreviousRecord& record) {
  return WriteFileAtomically(store_fd, kRecordName, FormatPreviousRecord(record));
}

// Whatever stood at the store's name, including the whole previous version, is removed before the
// empty store is made.
UniqueFd CreateStore(int install_fd) {
  if (RemoveTreeAt(install_fd, kPreviousDirName) != 0) return UniqueFd();
  if (mkdirat(install_fd, kPreviousDirName, 0700) != 0) return UniqueFd();
  UniqueFd store = OpenDirAt(install_fd, kPreviousDirName);
  // The caller's umask may be stricter, never looser: 0700 exactly.
  if (!store || fchmod(store.get(), 0700) != 0) return UniqueFd();
  return store;
}

}  // namespace previous_store

using namespace previous_store;

bool ReadPreviousRecord(const char* install_dir, PreviousRecord* record) {
  UniqueFd store = OpenTrustedStore(install_dir);
  std::string text;
  return store && ReadAllAt(store.get(), kRecordName, &text) && ParsePreviousRecord(text, record);
}

// The record must parse completely, so a present but truncated record still means no previous
// version.
bool HasPreviousVersion(const char* install_dir) {
  PreviousRecord record;
  return ReadPreviousRecord(install_dir, &record);
}

// Without O_TRUNC or O_EXCL an existing mark is reused, so confirming twice succeeds. Syncing the
// store makes the new entry itself durable, not only the file.
int ConfirmInstalledVersion(const char* install_dir) {
  if (!HasPreviousVersion(install_dir)) return ERR_NO_PREVIOUS_VERSION;
  UniqueFd store = OpenTrustedStore(install_dir);
  if (!store) return ERR_NO_PREVIOUS_VERSION;
  UniqueFd mark(
      openat(store.get(), kConfirmedName, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!mark || fsync(mark.get()) != 0 || fsync(store.get()) != 0) return ERR_WRITE;
  return OK;
}

// Only the record's presence is checked here, not whether it parses. A mark that is not a regular
// file does not count.
bool IsInstalledVersionConfirmed(const char* install_dir) {
  UniqueFd store = OpenTrustedStore(install_dir);
  struct stat status;
  return store && Exists(store.get(), kRecordName) &&
         fstatat(store.get(), kConfirmedName, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(status.st_mode);
}

// No store at all gives 0. The store is opened without the ownership check, so a foreign directory
// at that name is removed as well. Sync failures are not reported.
int DropPreviousVersion(const char* install_dir) {
  UniqueFd install(open(install_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!install) return -1;
  if (!Exists(install.get(), kPreviousDirName)) return 0;
  // The record first and durably: a crash part way then leaves a store
  // without one, which counts as nothing kept.
  if (UniqueFd store = OpenDirAt(install.get(), kPreviousDirName)) {
    if (unlinkat(store.get(), kRecordName, 0) == 0) fsync(store.get());
  }
  int rv = RemoveTreeAt(install.get(), kPreviousDirName);
  fsync(install.get());
  if (rv != 0) LOG("previous version: failed to remove %s/%s", install_dir, kPreviousDirName);
  return rv;
}
