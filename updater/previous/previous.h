// SPDX-License-Identifier: MIT
// The previous version of an installation: what the last update replaced or
// removed, kept so that the user (or a failed health check) can go back.
//
// It lives in one hidden directory of the installation, ".zav-previous"
// (mode 0700, owned by the updater's user), on the installation's file
// system, so an update's backups move there by rename instead of being
// deleted:
//   files/     the kept entries at their relative paths (files, links, and
//              directories with what they held)
//   record     what the store describes, written atomically and last: the
//              versions before and after, the paths the update added and
//              the directories it removed. No record, no previous version.
//   confirmed  present once the installed version was confirmed
//   work/      the private update directory of a rollback
// Only one previous version exists; an update replaces it once it has
// committed, so a failed update leaves the old one valid.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/paths.h"
#include "common/raii.h"

// install_layout::kPreviousStoreName as a C string (a literal: terminated).
inline constexpr const char* kPreviousDirName = install_layout::kPreviousStoreName.data();

// True when the installation holds a complete previous version (a store of
// ours with its record).
bool HasPreviousVersion(const char* install_dir);

// `updater --confirm`: marks the installed version confirmed, durably. OK;
// ERR_NO_PREVIOUS_VERSION when nothing is kept (there is nothing to go back
// from, so nothing to confirm); ERR_WRITE when the mark cannot be made.
int ConfirmInstalledVersion(const char* install_dir);

// True once ConfirmInstalledVersion succeeded for the version the store
// describes; false without a previous version.
bool IsInstalledVersionConfirmed(const char* install_dir);

// What the store says about the two versions.
struct PreviousRecord {
  std::string previous_version;           // [Update] Version before the update
  std::string new_version;                // and after it
  std::vector<std::string> added;         // paths the update created
  std::vector<std::string> removed_dirs;  // directories the update removed (older stores)
};

// Reads the record of a trusted store. False when there is none.
bool ReadPreviousRecord(const char* install_dir, PreviousRecord* record);

// The record as the store keeps it: one field per line, escaped, between a
// header and an end line.
std::string FormatPreviousRecord(const PreviousRecord& record);
// Reads a record's bytes (read apart, from the trusted store) into the
// empty `record`; false when they are not a whole record (no header, an
// unknown line, or cut before the end line). A formatted record reads back
// exactly as it was.
bool ParsePreviousRecord(std::string_view text, PreviousRecord* record);

// One path an update changed, with the identity its old entry had (which
// the entry's backup keeps).
struct ChangedPath {
  std::string path;
  bool existed = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

// What a committed update changed, as its journal lists it.
struct UpdateChanges {
  std::vector<ChangedPath> changed;
  std::vector<std::string> new_dirs;      // directories it created
  std::vector<std::string> removed_dirs;  // directories it removes at Finish
};

// Makes the backups of a committed update (in the working directory, the
// installation) the previous version: the old store goes, the backups that
// are still this update's move into the new store, and the record is
// written last. Runs after the commit mark and before the backups are
// discarded. OK or ERR_WRITE after logging; a failure leaves no record
// (the backups that did not move are discarded as before). An update that
// reinstalls the installed version leaves a store of ours that keeps the
// version before it.
int KeepPreviousVersion(const UpdateChanges& changes, const std::string& previous_version,
                        const std::string& new_version);

// Makes the old tree of a directory swap (`old_tree`, beside `install_dir`)
// the previous version of the new installation. OK or ERR_WRITE after
// logging; on failure `old_tree` may still exist and is the caller's to
// remove.
int KeepPreviousTree(const char* install_dir, const char* old_tree,
                     const std::string& previous_version, const std::string& new_version);

// Writes the update that restores the previous version into the store's
// private work directory (mode 0700): `update.kab`, whose manifest adds every
// kept file, link and empty directory back, makes the removed directories
// again and removes what the newer version added (directories deepest
// first). Applying it a second time changes nothing more. OK with
// `work_dir` open on that directory and `record` read; ERR_NO_PREVIOUS_VERSION
// (a store of ours without its record, what a removal cut short leaves, is
// cleared away then);
// ERR_PARSE for a kept path or link target that a manifest cannot carry
// exactly (`why`, when given, then says which); ERR_READ or ERR_WRITE.
// `dir_modes` receives the mode of every directory the previous version
// had below a kept entry, for RestoreDirectoryModes.
struct DirectoryMode {
  std::string path;
  mode_t mode;
};
int PrepareRollback(const char* install_dir, UniqueFd* work_dir, PreviousRecord* record,
                    std::vector<DirectoryMode>* dir_modes, std::string* why = nullptr);

// Gives the directories of the working directory (the installation) the
// modes the previous version had (a manifest makes directories 0755). Run
// by the rollback's update once every directory exists, before its commit.
void RestoreDirectoryModes(const std::vector<DirectoryMode>& dir_modes);

// Removes the store: the record first (durably), so that a crash part way
// leaves no previous version rather than a partial one. 0 or -1.
int DropPreviousVersion(const char* install_dir);
