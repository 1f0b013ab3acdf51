// SPDX-License-Identifier: MIT
#include "updater/driver/replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/dir_files.h"
#include "common/errors.h"
#include "common/install_layout.h"
#include "common/paths.h"
#include "common/raii.h"
#include "common/update_log.h"
#include "updater/fileops.h"
#include "updater/previous/previous.h"
#include "updater/settings/update_settings.h"
#include "updater/state/update_state.h"

namespace {

// Handed to putenv: must stay valid until execv replaces the process.
char process_updates_entry[] = "ZAV_PROCESS_UPDATES=";

// Moves the old installation back after the staged copy could not take its
// place.
void MoveBack(const char* source_dir, const char* tmp_dir) {
  LOG("Now, try to move tmpDir back to sourceDir");
  // The rename below fails (and says so) while anything is left there.
  static_cast<void>(ensure_remove_recursive(source_dir));
  std::string destination = source_dir;
  int rv = rename_file(tmp_dir, destination.data(), true);
  if (rv != OK) LOG("Moving tmpDir back to sourceDir failed, err: %d", rv);
}

constexpr int kExchangeUnsupported = -2;

bool Exists(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

// Best effort: the step the flush follows has happened either way.
void SyncDir(const char* dir) { static_cast<void>(SyncDirectory(dir)); }

// A rename is durable once the directories on both sides are flushed.
void SyncParent(const char* path) {
  std::string parent = path;
  size_t slash = parent.find_last_of('/');
  parent = slash == std::string::npos ? "." : slash == 0 ? "/" : parent.substr(0, slash);
  SyncDir(parent.c_str());
}

std::string MarkerIn(const std::string& dir) {
  return install_layout::InDir(dir, install_layout::kReplaceMarkerName);
}

bool PutMarker(const char* dir) {
  std::string marker = MarkerIn(dir);
  UniqueFd fd(open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd || fsync(fd.get()) != 0) return false;
  SyncDir(dir);
  return true;
}

void RemoveMarker(const char* dir) {
  std::string marker = MarkerIn(dir);
  if (unlink(marker.c_str()) == 0) SyncDir(dir);
}

// Swaps the staged copy and the installation in one step: the staged copy
// first leaves the installation (a directory cannot be exchanged with one
// inside it), then the two names are exchanged. OK, kExchangeUnsupported
// when the file system cannot exchange (everything is as before), or
// ERR_WRITE.
int Exchange(const char* source_dir, const char* staged_dir, const char* tmp_dir) {
  LOG("Begin exchanging sourceDir (%s) with the staged copy (%s)", source_dir, staged_dir);
  if (rename(staged_dir, tmp_dir) != 0) {
    LOG("Moving the staged copy out failed, err: %d", errno);
    return ERR_WRITE;
  }
  SyncDir(source_dir);
  SyncParent(source_dir);
  if (renameat2(AT_FDCWD, tmp_dir, AT_FDCWD, source_dir, RENAME_EXCHANGE) == 0) {
    SyncParent(source_dir);
    return OK;
  }
  int error = errno;
  bool unsupported = error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
  LOG("Exchanging failed, err: %d", error);
  if (rename(tmp_dir, staged_dir) != 0) {
    LOG("Moving the staged copy back failed, err: %d", errno);
    return ERR_WRITE;
  }
  SyncParent(tmp_dir);
  SyncDir(source_dir);
  return unsupported ? kExchangeUnsupported : ERR_WRITE;
}

// After the swap: the old installation at tmpDir becomes the previous
// version, or goes.
int RemoveOldInstallation(const char* tmp_dir, const char* source_dir, bool keep_previous,
                          const std::string& settings_path, const std::string& version_before) {
  if (keep_previous) {
    std::string version_after = ReadUpdateSettings(settings_path).version;
    if (KeepPreviousTree(source_dir, tmp_dir, version_before, version_after) == OK) {
      SyncParent(tmp_dir);
      return OK;
    }
    LOG("the previous version could not be kept");
  }
  LOG("Now, remove the tmpDir");
  int removed = ensure_remove_recursive(tmp_dir);
  if (removed != 0) LOG("Removing tmpDir failed, err: %d", removed);
  SyncParent(tmp_dir);
  return OK;
}

}  // namespace

int PerformReplace(const std::string& install_dir, bool keep_previous,
                   const std::string& settings_path) {
  if (install_dir.empty()) return ERR_NO_INSTALL_DIR;
  std::string version_before = ReadUpdateSettings(settings_path).version;

  const char* source_dir = install_dir.c_str();
  const std::string tmp = install_dir + ".bak";
  const std::string staged = install_layout::InDir(install_dir, install_layout::kStagedDirName);
  std::string new_path = install_layout::InDir(tmp, install_layout::kStagedDirName);
  std::string source_path = install_dir;
  const char* tmp_dir = tmp.c_str();
  const char* staged_dir = staged.c_str();
  char* new_dir = new_path.data();

  // A leftover of an earlier attempt would be in the way. (Recovery has
  // already finished any swap that was under way, so it is not one.) A
  // leftover that stays makes the rename into its place fail below.
  static_cast<void>(ensure_remove_recursive(tmp_dir));

  // The marker travels with the staged copy and tells a recovery which of
  // the trees it finds is the new one.
  bool marked = PutMarker(staged_dir);
  if (marked) {
    int rv = Exchange(source_dir, staged_dir, tmp_dir);
    if (rv == OK) {
      return RemoveOldInstallation(tmp_dir, source_dir, keep_previous, settings_path,
                                   version_before);
    }
    if (rv != kExchangeUnsupported) {
      RemoveMarker(staged_dir);
      return rv;
    }
  }

  LOG("Begin moving sourceDir (%s) to tmpDir (%s)", source_dir, tmp_dir);
  std::string tmp_path = tmp;
  int rv = rename_file(source_dir, tmp_path.data(), true);
  if (rv != OK) {
    LOG("Moving sourceDir to tmpDir failed, err: %d", rv);
    if (marked) RemoveMarker(staged_dir);
    return rv;
  }
  SyncParent(source_dir);

  LOG("Begin moving newDir (%s) to sourceDir (%s)", new_dir, source_dir);
  rv = rename_file(new_dir, source_path.data(), true);
  if (rv != OK) {
    LOG("Moving newDir to sourceDir failed, err: %d", rv);
    MoveBack(source_dir, tmp_dir);
    SyncParent(source_dir);
    if (marked) RemoveMarker(staged_dir);
    return rv;
  }
  SyncParent(source_dir);
  return RemoveOldInstallation(tmp_dir, source_dir, keep_previous, settings_path, version_before);
}

void FinishReplace(const std::string& install_dir) {
  if (!install_dir.empty()) RemoveMarker(install_dir.c_str());
}

Recovery RecoverInterruptedReplace(const char* install_dir) {
  std::string install = install_dir;
  std::string tmp = install + ".bak";
  std::string staged = install_layout::InDir(install, install_layout::kStagedDirName);
  Recovery recovery = Recovery::kNothingFound;
  // Cut between the two moves: the old installation is at the swap name.
  if (!Exists(install) && Exists(tmp)) {
    if (rename(tmp.c_str(), install.c_str()) != 0) return Recovery::kFailed;
    SyncParent(install.c_str());
    recovery = Recovery::kRolledBack;
  }
  // The staged copy took the installation's place: only the old tree is
  // left to remove (the marker goes after the outcome is written).
  if (Exists(MarkerIn(install))) {
    if (Exists(tmp) && ensure_remove_recursive(tmp.c_str()) != 0) return Recovery::kFailed;
    SyncParent(install.c_str());
    return Recovery::kCompleted;
  }
  // Moved out for the exchange, not yet exchanged: back into its place.
  if (Exists(MarkerIn(tmp))) {
    if (rename(tmp.c_str(), staged.c_str()) != 0) return Recovery::kFailed;
    SyncParent(tmp.c_str());
    SyncDir(install.c_str());
    recovery = Recovery::kRolledBack;
  }
  if (Exists(MarkerIn(staged))) {
    RemoveMarker(staged.c_str());
    recovery = Recovery::kRolledBack;
  }
  return recovery;
}

bool FallBackToPending(const Invocation& invocation) {
  if (getenv("ZAV_NO_REPLACE_FALLBACK") || invocation.install_dir.empty()) return false;

  // The next background update removes a staged copy this leaves, and
  // checks that it went; a "pending" that cannot be written leaves the
  // failure the application would otherwise see.
  static_cast<void>(ensure_remove_recursive(
      install_layout::InDir(invocation.install_dir, install_layout::kStagedDirName).c_str()));
  static_cast<void>(WriteStatus(invocation.update_dir, "pending"));
  putenv(process_updates_entry);
  return true;
}
