// SPDX-License-Identifier: MIT
// The names the updater keeps for itself in an installation and beside the
// files it changes. Every component builds them here, so that the updater,
// recovery, the previous-version store and the archive producer agree on
// them, and a manifest can be refused for naming any of them.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "common/path_components.h"

namespace install_layout {

// Appended to a file's path for the backup the update keeps until Finish.
inline constexpr std::string_view kBackupSuffix = ".zav-backup";
// At the top of the installation: the journal of the update in progress.
inline constexpr std::string_view kJournalName = ".zav-journal";
// At the top of the installation: the store of the previous version.
inline constexpr std::string_view kPreviousStoreName = ".zav-previous";
// At the top of the installation: the marker of a directory swap under way.
inline constexpr std::string_view kReplaceMarkerName = ".zav-replacing";
// Appended to a file's path for the new version written beside it, made
// durable, then renamed over the path in one step.
inline constexpr std::string_view kTemporarySuffix = ".zav-new";
// Inside the installation: the staged copy a background update builds.
inline constexpr std::string_view kStagedDirName = "updated";
// Inside the installation: the update directory that staged copies leave out.
inline constexpr std::string_view kUpdateDirName = "updates/0";

// PATH followed by the backup suffix.
inline std::string BackupName(std::string_view path) {
  std::string name(path);
  name += kBackupSuffix;
  return name;
}

// PATH followed by the temporary suffix: the same directory, so that the
// rename that puts the new version in place never crosses file systems.
inline std::string TemporaryName(std::string_view path) {
  std::string name(path);
  name += kTemporarySuffix;
  return name;
}

// DIR/NAME, for the names above inside an installation or update directory.
inline std::string InDir(std::string_view dir, std::string_view name) {
  std::string path(dir);
  path += '/';
  path += name;
  return path;
}

// The names at the top of an installation that are the updater's own, never
// part of a version: an update that could write, replace or remove one
// could forge the updater's state (a finished swap, a journal to replay, a
// previous version to restore). The temporary names of files being written
// belong here too, as does any name the updater comes to keep.
inline constexpr std::array<std::string_view, 4> kReservedTopNames = {
    kJournalName, kPreviousStoreName, kReplaceMarkerName, kStagedDirName};

// Whether `path` (relative to the installation, '/'-separated, "." and empty
// components and a trailing slash allowed) is or lies below a name the
// updater keeps for itself: one of kReservedTopNames as its first component,
// or a backup or a new version being written (a component ending in
// kBackupSuffix or kTemporarySuffix) anywhere.
inline bool IsReservedPath(std::string_view path) {
  bool first = true;
  for (const std::string& name : PathComponents(path)) {
    if (name.ends_with(kBackupSuffix) || name.ends_with(kTemporarySuffix)) return true;
    if (first) {
      for (std::string_view reserved : kReservedTopNames) {
        if (name == reserved) return true;
      }
    }
    first = false;
  }
  return false;
}

}  // namespace install_layout
