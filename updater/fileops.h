// SPDX-License-Identifier: MIT
// Guarded file-system primitives, backup files and the recursive copy.
// Every failure is logged once through the update log by the operation that
// met it. Paths built here are bounded to kPathBufferSize bytes.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

#include "common/paths.h"
#include "common/raii.h"

// Adds the owner-write bit to an existing file or directory that lacks it;
// a symbolic link is left alone (its target is not ours to change).
void ensure_writable(const char* path);

// fopen after ensure_writable; for writing modes the file's st_mode is set
// to `perms` (a whole st_mode, type bits included) and verified. Returns the
// stream (owned by the caller) or null.
FILE* ensure_open(const char* path, const char* mode, unsigned int perms);

// Creates every missing directory above the last component of `path` with
// mode 0755. The buffer is changed during the call and restored before it
// returns. OK or ERR_WRITE.
[[nodiscard]] int ensure_parent_dir(char* path);

// remove(); the entry's mode is left alone. 0 or -1.
[[nodiscard]] int ensure_remove(const char* path);

// Writes every dirty buffer of the file system that holds `path` to disk
// (syncfs), so that later steps may rely on the data written so far
// surviving a power loss. 0, or -1 after logging why.
[[nodiscard]] int flush_file_system(const char* path);

// Removes the tree at `path` (a link is removed, not followed). 0 or -1;
// -1 also for a directory that cannot be opened and for an entry whose path
// would not fit in kPathBufferSize bytes.
[[nodiscard]] int ensure_remove_recursive(const char* path);

// Moves `source` to `destination`, creating the destination's parents and
// replacing an existing destination. With check_type, only regular files
// and directories are moved. OK, ERR_READ, ERR_FILE_OPERATION or ERR_WRITE.
[[nodiscard]] int rename_file(const char* source, char* destination, bool check_type);

// Moves the entry `source` (a file, a link or a whole directory; links are
// never followed) to `destination`, creating the destination's parents and
// first removing a file, link or empty directory standing there. OK,
// ERR_READ or ERR_WRITE.
[[nodiscard]] int move_entry(const char* source, char* destination);

// Recreates the symbolic link `path` at `destination`. OK or ERR_READ.
[[nodiscard]] int ensure_copy_symlink(const char* path, const char* destination);

// --- Paths beneath the working directory
// An update's paths are relative to the working directory, the apply-to
// directory, and whatever an action creates, replaces, removes or walks is
// resolved beneath it: links that stay inside are followed as before, a
// path that leads outside (through an absolute link, or ".." above the
// start) fails with errno EXDEV, and the last component is never followed
// where it is created, renamed or removed. The kernel resolves
// (openat2 RESOLVE_BENEATH); without openat2 a walk of our own does.

// Opens `path` beneath the working directory with `flags` (O_CLOEXEC
// added). A descriptor, or -1 with errno (EXDEV: it leads outside; ELOOP:
// more than 40 links). Nothing is logged.
[[nodiscard]] int open_beneath(const char* path, int flags);

// The directory that holds the last component of `path`, resolved beneath
// the working directory, for the *at() calls on that component.
class BeneathParent {
 public:
  // 0, or -1 with errno (not logged). `path` must outlive leaf().
  [[nodiscard]] int Resolve(const char* path);
  int fd() const { return dir_ ? dir_.get() : AT_FDCWD; }
  const char* leaf() const { return leaf_; }

 private:
  UniqueFd dir_;  // none: the working directory
  const char* leaf_ = nullptr;
};

// lstat of `path` beneath the working directory. 0, or -1 with errno.
[[nodiscard]] int lstat_beneath(const char* path, struct stat* status);

// Creates the missing directories above the last component (mode 0755).
// OK or ERR_WRITE, logged.
[[nodiscard]] int make_parents_beneath(const char* path);

// Removes the entry itself (a file, a link or an empty directory). 0 or -1,
// logged.
[[nodiscard]] int remove_beneath(const char* path);

// Removes the entry and, for a directory, everything in it; links are
// removed, never followed. 0, or -1 after logging the first failure.
[[nodiscard]] int remove_tree_beneath(const char* path);

// Removes an empty directory; 0 or -1 with errno, not logged.
[[nodiscard]] int rmdir_beneath(const char* path);

// rename_file(source, destination, false) beneath the working directory:
// the source entry itself moves, the destination's parents are created and
// an entry there is removed first. OK, ERR_READ or ERR_WRITE, logged.
[[nodiscard]] int rename_beneath(const char* source, const char* destination);

// Logs why a path could not be resolved ("path leads outside the
// installation" for EXDEV), from errno, prefixed by `who`.
void log_unresolved(const char* who, const char* path);

// Forces the own walk instead of openat2 (true), for the tests of the
// fallback; false goes back to the kernel's resolution where it exists.
void use_own_beneath_walk(bool own_walk_only);

// Backups: the file's path with ".zav-backup" appended, beside the file
// (install_layout::BackupName, never cut: the journal and the previous
// version's store name the same file). The entry itself is moved, whatever
// its type: a link stays a link, a directory moves with all it holds (and is
// discarded whole). Links are never followed.
// Paths are resolved beneath the working directory (see above); a backup
// name that is a link counts as a backup and is moved or removed as the
// link itself.
[[nodiscard]] int backup_create(const char* path);
[[nodiscard]] int backup_restore(const char* path);
[[nodiscard]] int backup_discard(const char* path);
// Puts the entry `temporary` (a complete new file or link, made beside
// `path` in the same directory) at `path` with one rename, keeping what
// stood there as the backup of `path`. A file or link there is linked
// under the backup name first, so the path is never empty; a directory, or
// an entry the file system will not link, is moved to the backup instead,
// and the path is then empty for one rename. A backup left by an earlier run
// is removed first. `backed_up` says whether this call made the backup.
// OK or ERR_WRITE, logged; after a failure nothing of this call is left but
// the temporary entry.
[[nodiscard]] int replace_keeping_backup(const char* temporary, const char* path, bool* backed_up);
// What a rollback does for an action that made no backup: nothing, but the
// log says why (no backup, or one that an earlier run left). Returns OK.
[[nodiscard]] int backup_leave(const char* path);

// kSkipPathCount skip paths laid out one after the other, kPathBufferSize
// bytes apart; an empty one skips nothing.
constexpr int kSkipPathCount = 3;
using SkipPaths = const char (*)[kPathBufferSize];

// Copies one entry that is not a directory, keeping its mode (set-uid and
// set-gid only on a file of the updater's own effective user); a link is
// recreated as a link. The file copied is the one examined: opened without
// following a link, and a different file found there by then fails with
// ERR_READ. A FIFO, socket or device node is skipped with a log line and OK,
// never opened. OK, ERR_READ, ERR_WRITE, ERR_UPDATER_MEMORY, or -1 when the
// final chmod fails. The source itself is never changed.
[[nodiscard]] int ensure_copy(const char* path, const char* destination);

// Copies the tree at `path` to `destination`, each file as ensure_copy does
// and every entry reached through its directory's descriptor (a directory
// swapped for a link during the walk is not followed), leaving out entries
// whose source path equals one of the skip paths, ignoring ASCII case
// (null skip_paths: nothing is left out). The first failure ends the copy with its
// code; an entry whose source or destination path would not fit in
// kPathBufferSize bytes fails with ERR_READ or ERR_WRITE.
[[nodiscard]] int ensure_copy_recursive(const char* path, const char* destination,
                                        SkipPaths skip_paths);
