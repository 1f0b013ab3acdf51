// SPDX-License-Identifier: MIT
// Filling the store: an update's backups after its commit, or the old tree
// of a directory swap.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "archive/kab_version.h"
#include "common/errors.h"
#include "common/install_layout.h"
#include "common/path_components.h"
#include "common/raii.h"
#include "common/update_log.h"
#include "updater/fileops.h"
#include "updater/previous/previous.h"
#include "updater/previous/store_internal.h"

namespace {

using namespace previous_store;

constexpr std::string_view kBackupSuffix = install_layout::kBackupSuffix;

// The mode of the installation's directory at `path` (the old version's:
// updates never change a directory's mode), 0755 when there is none.
mode_t DirectoryModeOf(const std::string& path) {
  struct stat status;
  if (lstat_beneath(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    return status.st_mode & 07777;
  }
  return 0755;
}

// Makes the directory `parts[count - 1]` below `root_fd` and those above it
// as needed, each with the mode its installation directory has, and
// returns it. Invalid on failure.
UniqueFd MakeDirsAt(int root_fd, const std::vector<std::string>& parts, size_t count) {
  UniqueFd here(dup(root_fd));
  std::string path;
  for (size_t i = 0; here && i < count; ++i) {
    path += (i ? "/" : "") + parts[i];
    if (mkdirat(here.get(), parts[i].c_str(), 0700) == 0) {
      // A kept directory of the wrong mode would come back wrong.
      if (fchmodat(here.get(), parts[i].c_str(), DirectoryModeOf(path), 0) != 0) return UniqueFd();
    } else if (errno != EEXIST) {
      return UniqueFd();
    }
    here = OpenDirAt(here.get(), parts[i].c_str());
  }
  return here;
}

// The store's directory that receives `parts` (all but the last).
UniqueFd MakeParentsAt(int root_fd, const std::vector<std::string>& parts) {
  return MakeDirsAt(root_fd, parts, parts.size() - 1);
}

std::vector<std::string> NamesIn(int dir_fd) {
  std::vector<std::string> names;
  UniqueDir listing(fdopendir(dup(dir_fd)));
  if (!listing) return names;
  while (dirent* entry = readdir(listing.get())) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
      names.push_back(entry->d_name);
    }
  }
  return names;
}

bool EndsWithBackupSuffix(const std::string& name) {
  size_t length = kBackupSuffix.size();
  return name.size() > length && name.compare(name.size() - length, length, kBackupSuffix) == 0;
}

// A directory that went to its backup whole may hold the backups of entries
// inside it that the same update replaced or removed before: those are the
// old entries, and take their names back.
bool RestoreNestedBackups(int dir_fd) {
  for (const std::string& name : NamesIn(dir_fd)) {
    if (EndsWithBackupSuffix(name)) {
      std::string original = name.substr(0, name.size() - kBackupSuffix.size());
      if (RemoveTreeAt(dir_fd, original.c_str()) != 0 ||
          renameat(dir_fd, name.c_str(), dir_fd, original.c_str()) != 0) {
        return false;
      }
    }
  }
  for (const std::string& name : NamesIn(dir_fd)) {
    if (UniqueFd child = OpenDirAt(dir_fd, name.c_str())) {
      if (!RestoreNestedBackups(child.get())) return false;
    }
  }
  return true;
}

// Moves the backup of `change` into the store's files, when it is still the
// entry the update replaced. False on a failure that must end the keeping.
bool MoveBackup(const ChangedPath& change, int files_fd) {
  std::string backup = install_layout::BackupName(change.path);
  BeneathParent parent;
  struct stat status;
  if (parent.Resolve(backup.c_str()) != 0 ||
      fstatat(parent.fd(), parent.leaf(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      status.st_dev != change.dev || status.st_ino != change.ino) {
    return true;  // gone with a directory above it, or not this update's
  }
  std::vector<std::string> parts = PathComponents(change.path);
  if (parts.empty()) return false;
  UniqueFd target = MakeParentsAt(files_fd, parts);
  if (!target || RemoveTreeAt(target.get(), parts.back().c_str()) != 0 ||
      renameat(parent.fd(), parent.leaf(), target.get(), parts.back().c_str()) != 0) {
    LOG("previous version: failed to keep %s, err: %d", change.path.c_str(), errno);
    return false;
  }
  if (S_ISDIR(status.st_mode)) {
    UniqueFd moved = OpenDirAt(target.get(), parts.back().c_str());
    if (!moved || !RestoreNestedBackups(moved.get())) return false;
  }
  return true;
}

// What the new version added, for the record.
std::vector<std::string> AddedPaths(const UpdateChanges& changes) {
  std::vector<std::string> added = changes.new_dirs;
  for (const ChangedPath& change : changes.changed) {
    if (!change.existed) added.push_back(change.path);
  }
  return added;
}

int Fail(int install_fd) {
  RemoveTreeAt(install_fd, kPreviousDirName);
  fsync(install_fd);
  return ERR_WRITE;
}

// Names of the installation that are no part of either version: the store,
// the journal, the swap's marker and the staging places.
bool IsUpdaterOwnPath(const std::string& path) {
  using namespace install_layout;
  return IsInPreviousStore(path.c_str()) || path == kJournalName || path == kReplaceMarkerName ||
         path == kStagedDirName || path == kUpdateDirName;
}

// Every entry below `dir_fd` (at `prefix`) that the old tree in `files_fd`
// lacks, parents before what they hold.
void CollectAdded(int dir_fd, const std::string& prefix, int files_fd,
                  std::vector<std::string>* added) {
  for (const std::string& name : NamesIn(dir_fd)) {
    std::string path = prefix.empty() ? name : prefix + "/" + name;
    if (IsUpdaterOwnPath(path)) continue;
    struct stat status;
    if (fstatat(files_fd, path.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) added->push_back(path);
    if (UniqueFd child = OpenDirAt(dir_fd, name.c_str())) {
      CollectAdded(child.get(), path, files_fd, added);
    }
  }
}

}  // namespace

int KeepPreviousVersion(const UpdateChanges& changes, const std::string& previous_version,
                        const std::string& new_version) {
  // Installing the version that is already there (a complete update to
  // repair it, say) while a store keeps the version before it: that store
  // stays the previous version, rather than a copy of the same version, and
  // this update's backups are discarded as those of an update that keeps
  // nothing. Any other store (none, or one that is not ours) goes as usual.
  PreviousRecord kept;
  if (!new_version.empty() &&
      compare_versions(previous_version.c_str(), new_version.c_str()) == 0 &&
      ReadPreviousRecord(".", &kept) &&
      compare_versions(kept.new_version.c_str(), new_version.c_str()) == 0) {
    LOG("previous version: %s reinstalled, %s stays the previous version", new_version.c_str(),
        kept.previous_version.c_str());
    return OK;
  }
  UniqueFd install(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!install) return ERR_WRITE;
  // The old store described the version this update replaced: it goes
  // before anything of the new one is there.
  if (DropPreviousVersion(".") != 0) return Fail(install.get());
  UniqueFd store = CreateStore(install.get());
  if (!store || mkdirat(store.get(), kFilesName, 0700) != 0) return Fail(install.get());
  UniqueFd files = OpenDirAt(store.get(), kFilesName);
  if (!files) return Fail(install.get());
  for (const ChangedPath& change : changes.changed) {
    if (change.existed && !MoveBackup(change, files.get())) return Fail(install.get());
  }
  // A directory the update removes is kept as a directory of its mode: a
  // rollback makes it again (an empty one stays empty).
  for (const std::string& dir : changes.removed_dirs) {
    std::vector<std::string> parts = PathComponents(dir);
    if (!parts.empty() && !MakeDirsAt(files.get(), parts, parts.size())) return Fail(install.get());
  }
  // The kept files reach the disk before the record that names them.
  if (flush_file_system(".") != 0) return Fail(install.get());
  PreviousRecord record{previous_version, new_version, AddedPaths(changes), {}};
  if (!WriteRecord(store.get(), record)) {
    LOG("previous version: failed to write its record, err: %d", errno);
    return Fail(install.get());
  }
  LOG("kept the previous version %s", previous_version.c_str());
  return OK;
}

int KeepPreviousTree(const char* install_dir, const char* old_tree,
                     const std::string& previous_version, const std::string& new_version) {
  UniqueFd install(open(install_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!install) return ERR_WRITE;
  UniqueFd store = CreateStore(install.get());
  if (!store || renameat(AT_FDCWD, old_tree, store.get(), kFilesName) != 0) {
    LOG("previous version: failed to keep the old tree %s, err: %d", old_tree, errno);
    return Fail(install.get());
  }
  UniqueFd files = OpenDirAt(store.get(), kFilesName);
  if (!files) return Fail(install.get());
  // What the old tree holds of the updater's own is no part of the version.
  for (std::string_view own :
       {install_layout::kPreviousStoreName, install_layout::kJournalName,
        install_layout::kReplaceMarkerName, install_layout::kStagedDirName}) {
    if (RemoveTreeAt(files.get(), own.data()) != 0) return Fail(install.get());
  }
  // updates/0: its directory, then the name in it.
  const std::string_view update_dir = install_layout::kUpdateDirName;
  const size_t slash = update_dir.find('/');
  UniqueFd updates = OpenDirAt(files.get(), std::string(update_dir.substr(0, slash)).c_str());
  if (updates &&
      RemoveTreeAt(updates.get(), std::string(update_dir.substr(slash + 1)).c_str()) != 0) {
    return Fail(install.get());
  }

  PreviousRecord record{previous_version, new_version, {}, {}};
  CollectAdded(install.get(), "", files.get(), &record.added);
  if (flush_file_system(install_dir) != 0 || !WriteRecord(store.get(), record)) {
    return Fail(install.get());
  }
  LOG("kept the previous version %s (the whole old tree)", previous_version.c_str());
  return OK;
}
